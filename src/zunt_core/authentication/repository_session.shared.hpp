// What the four SQL repositories share: each keeps only the data store's
// per-thread session registry, and runs every operation in one scope of the
// calling thread's session, closed on every way out.
#pragma once

#include "runtime/context.hpp"
#include "runtime/function.hpp"

#include <utility>

namespace zunt::repository_session {

namespace nb = nanobind;

// __init__(self, data_store): self.db = data_store.db, and nothing else.
inline nb::object keep_registry(rt::Call& c) {
    c[0].attr("db") = c[1].attr("db");
    return nb::none();
}

// What an error that leaves a repository operation must not take along: the
// values the operation bound to its statements (a generated client secret, a
// user key's hash, a stored credential), which the database toolkit and the
// driver keep in the local variables of their frames and in the error's
// `params`. For the error and the errors of its cause and context chain that
// arose during the operation (not the one the caller was handling when it
// called), it clears the locals of every frame of their tracebacks (frames
// that have all finished: the operation's Python code runs below the caller)
// and replaces the value of each bound parameter of a statement error by None,
// so that its message, which says the parameters are hidden, stays the same.
// Type, message, statement text, the driver's error and the traceback's frames
// and line numbers are kept. Runs only on the way out of a failed operation,
// and never throws: a step that fails is skipped.
void forget_bound_values(const nb::python_error& error) noexcept;

// with self.db() as session: body(session)
template <class Body>
auto in_session(const rt::Call& c, Body&& body) {
    try {
        return rt::with_context(c[0].attr("db")(), std::forward<Body>(body));
    } catch (const nb::python_error& error) {
        forget_bound_values(error);
        throw;
    }
}

}  // namespace zunt::repository_session
