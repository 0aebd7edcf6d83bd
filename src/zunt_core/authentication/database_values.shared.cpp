#include "zunt_core/authentication/database_values.shared.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

#include <unordered_set>
#include <vector>

namespace zunt::database_values {

using namespace rt;

namespace {

// Runs one step of the clean-up; an error it raises skips the step.
template <class Step>
void try_step(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// The parameters' names without their values: {name: None} for a mapping.
nb::object names_only(nb::handle mapping) {
    nb::dict out;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) set_item(out, key, nb::none());
    return out;
}

// A statement's parameters (a mapping, or a list or tuple of values or of
// mappings, one per row) in the same shape, every value None.
nb::object without_values(nb::handle params, bool row = false) {
    PyObject* p = params.ptr();
    if (PyDict_Check(p)) return names_only(params);
    bool is_list = PyList_Check(p);
    if (row || !(is_list || PyTuple_Check(p))) return nb::none();
    nb::list out;
    for (nb::handle item : params) out.append(without_values(item, true));
    return is_list ? nb::object(out) : nb::object(nb::tuple(out));
}

// Clears the local variables of the frames of the error's traceback. forget()
// takes every frame there to have finished: the operation ran below the
// caller and has returned. A frame that had not would not be cleared as
// such: an executing one refuses (RuntimeError, and the step is skipped), and
// a suspended generator's frame is closed by clear() on 3.12 (its finally
// blocks run) and refused on 3.13.
void clear_frames(nb::handle exc) {
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    while (tb.is_valid() && !tb.is_none()) {
        nb::object frame = tb.attr("tb_frame");
        try_step([&] { frame.attr("clear")(); });
        tb = tb.attr("tb_next");
    }
}

}  // namespace

void forget(const nb::python_error& error) noexcept {
    try_step([&] {
        // The chain goes on into the error the caller was handling when it
        // called: that one, and what it leads to, is the caller's.
        nb::object callers = nb::steal(PyErr_GetHandledException());
        nb::object statement_error;
        try_step([&] { statement_error = nb::module_::import_("sqlalchemy.exc").attr("StatementError"); });
        std::vector<nb::object> pending;
        pending.push_back(nb::borrow(error.value()));
        std::unordered_set<PyObject*> seen;
        while (!pending.empty()) {
            nb::object exc = std::move(pending.back());
            pending.pop_back();
            if (exc.is(callers) || !seen.insert(exc.ptr()).second) continue;
            try_step([&] { clear_frames(exc); });
            try_step([&] {
                if (!statement_error.is_valid() || !is_instance(exc, statement_error)) return;
                nb::object params = exc.attr("params");
                if (!params.is_none()) exc.attr("params") = without_values(params);
            });
            nb::object cause = nb::steal(PyException_GetCause(exc.ptr()));
            nb::object context = nb::steal(PyException_GetContext(exc.ptr()));
            for (nb::object* next : {&cause, &context}) {
                if (next->is_valid()) pending.push_back(std::move(*next));
            }
        }
    });
}

}  // namespace zunt::database_values
