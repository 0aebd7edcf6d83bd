// The NER handler's masking service as the handler knows it: the lane its
// exchanges run on (at most two threads, so at most two connections, however
// long a service holds them) and the service's health, which decides for
// each record whether it asks (native/zunt/service_health.hpp). One per
// handler, kept as its attribute `_zunt_ner_service`, made at its first
// exchange and made afresh in the child of a fork (where none of its
// exchanges runs).
#pragma once

#include "runtime/errors.hpp"
#include "zunt/service_health.hpp"

namespace zunt::logger::ner {

namespace nb = nanobind;

// Makes the type once per process.
void init_service_type();

// The name of the threads of the handlers' lanes, which the records they
// make carry.
nb::handle exchange_thread_name();

// The handler's service. `pause`: how long a failing service goes unasked.
nb::object service_of(nb::handle handler, service::Health::Clock::duration pause);

service::Health& health_of(nb::handle service);

nb::handle lane_of(nb::handle service);

// The service answered (however late): it is asked again.
void service_heard_from(nb::handle service);

}  // namespace zunt::logger::ner
