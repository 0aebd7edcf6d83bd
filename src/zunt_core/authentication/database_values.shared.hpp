// What an error of the database toolkit must not take out of the component:
// the values a failed operation handed to the database (a generated client
// secret, a user key's hash, a stored credential, the database password at
// connection), which the toolkit and the driver keep in the local variables of
// their frames and in the error's `params`.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace zunt::database_values {

namespace nb = nanobind;

// For the error and the errors of its cause and context chain that arose
// during the operation (not the one the caller was handling when it called),
// clears the locals of every frame of their tracebacks (frames that have all
// finished: the operation's Python code runs below the caller) and replaces
// the value of each bound parameter of a statement error by None, so that its
// message, which says the parameters are hidden, stays the same. Type,
// message, statement text, the driver's error and the traceback's frames and
// line numbers are kept. Runs only on the way out of a failed operation, and
// never throws: a step that fails is skipped.
void forget(const nb::python_error& error) noexcept;

// body(), whose error leaves without the values (forget above).
template <class Body>
auto forgotten_on_error(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const nb::python_error& error) {
        forget(error);
        throw;
    }
}

}  // namespace zunt::database_values
