// One exchange of the NER handler with its masking service: the POST of one
// message and the reading of the answer, made on a thread of the handler's
// lane (runtime/deadline_call.hpp) within the exchange's deadline.
//
// The answer is untrusted input. Where requests.post and what it calls down
// to the transport are the HTTP client's own functions, or wrappers that
// pass the call on to them (instrumentation: functools.wraps, wrapt), the
// request is made so that a redirect fails it (the text goes only to
// api_url) and the body streams, to be read within the deadline and a size
// limit. The client's functions are told by their code objects, as the
// client's modules defined them (wherever the client was loaded from),
// found beneath their wrappers. Anything else in that path is an
// application's double (a function, a Mock, a patched Session method): it
// gets the plain call, post(api_url, json=..., timeout=3), and its answer
// is read through raise_for_status() and json(), as an application's test
// expects. A double of the transport (an adapter
// or its send, `responses`, `requests-mock`) sits below all that: it gets
// the hardened call, and its answer's body is read as the client reads one
// of its kind.
#pragma once

#include "runtime/deadline_call.hpp"
#include "runtime/names.hpp"

namespace zunt::logger::ner {

namespace nb = nanobind;

// What the exchanges read at every call, made once when the module is built
// (the client's functions and classes as loaded among them).
nb::object make_exchange_names(nb::handle requests);

// One exchange: its request, on whichever thread runs it, and what it came
// to. `service` is told of an answer that comes after its log call stopped
// waiting.
struct Exchange final : rt::Errand {
    // `requests`: the client as the handler's module binds it now.
    Exchange(nb::handle names, nb::handle requests, nb::handle handler, nb::handle message, nb::handle service,
             rt::Clock::time_point deadline);

    void work() override;
    void ended_unwaited() override;

    nb::object names;
    nb::object post;       // requests.post, as bound when the log call began
    nb::object args;       // (api_url,)
    nb::object kwargs;     // json=..., timeout=3, and for the client's own call its hardening
    nb::object api_field;
    nb::object message;
    nb::object service;
    rt::Clock::time_point deadline;
    bool own_call = false;  // the client's own path down to its transport
    nb::object text;        // the text to log, once an answer was read
    nb::object interrupt;   // an error of the exchange that is no Exception, for the log call
};

}  // namespace zunt::logger::ner
