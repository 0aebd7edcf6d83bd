// The NER handler's lock: the lock its createLock made, wrapped so that the
// threads of its exchanges pass it without taking it. Every other thread
// takes the lock itself, as the framework does around each record's emit.
// Otherwise an exchange whose debug lines reach a handler whose lock the
// log call (or another thread's log call) holds while it waits would wait
// too, and two handlers that see each other's debug lines would wait for
// each other.
#pragma once

#include "runtime/errors.hpp"

namespace zunt::logger::ner {

namespace nb = nanobind;

// Makes the wrapper type once per process.
void init_lock_type();

// `lock` wrapped.
nb::object wrap_lock(nb::handle lock);

bool is_wrapped_lock(nb::handle obj);

}  // namespace zunt::logger::ner
