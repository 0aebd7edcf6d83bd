#include "runtime/context.hpp"

#include "runtime/host.hpp"

namespace zunt::rt {

namespace {

// Names every `with` looks up, made once.
PyObject* enter_name() {
    static PyObject* const name = immortal_name("__enter__");
    return name;
}

PyObject* exit_name() {
    static PyObject* const name = immortal_name("__exit__");
    return name;
}

PyObject* mro_name() {
    static PyObject* const name = immortal_name("__mro__");
    return name;
}

PyObject* dict_name() {
    static PyObject* const name = immortal_name("__dict__");
    return name;
}

// What the class `cls` itself defines as `name` (its __dict__ entry), or
// unset. A class made at run time (a heap type) is read through its own
// dict, which its __dict__ shows; another one through that mapping proxy.
nb::object own_attribute(PyObject* cls, PyObject* name) {
    if ((PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) & Py_TPFLAGS_HEAPTYPE) != 0) {
        nb::object dict = steal_or_throw(PyObject_GenericGetDict(cls, nullptr));
        if (PyDict_CheckExact(dict.ptr())) {
            PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);  // borrowed
            if (found == nullptr && PyErr_Occurred()) throw_current();
            return nb::borrow(found);
        }
    }
    nb::object dict = get_attr(cls, dict_name());
    if (!check_test(PySequence_Contains(dict.ptr(), name))) return nb::object();
    return steal_or_throw(PyObject_GetItem(dict.ptr(), name));
}

// The special method `name` of type(cm), bound to cm, as the host looks a
// special method up: in the __dict__ of each class of type(cm).__mro__ in
// turn (neither cm's own attributes nor its metaclass's count), bound
// through the found object's __get__ where it has one. Unset when no class
// defines it; an error of the look-up or of __get__ propagates.
nb::object special_method(nb::handle cm, PyObject* name) {
    nb::handle type = type_of(cm);
    nb::object mro = get_attr(type, mro_name());
    const Py_ssize_t count = PyTuple_Size(mro.ptr());
    if (count < 0) throw_current();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object found = own_attribute(PyTuple_GetItem(mro.ptr(), i), name);
        if (!found.is_valid()) continue;
        auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(found.ptr()), Py_tp_descr_get));
        if (get == nullptr) return found;
        return steal_or_throw(get(found.ptr(), cm.ptr(), type.ptr()));
    }
    return nb::object();
}

// The host's TypeError for an object that is no context manager.
[[noreturn]] void no_context_manager(nb::handle cm, const char* missed) {
    nb::object type_name = steal_or_throw(PyType_GetName(Py_TYPE(cm.ptr())));
    raise(PyExc_TypeError, steal_or_throw(PyUnicode_FromFormat(
                               "'%U' object does not support the context manager protocol%s", type_name.ptr(), missed)));
}

}  // namespace

ContextScope::ContextScope(nb::handle cm) {
    nb::object enter = special_method(cm, enter_name());
    if (!enter.is_valid()) no_context_manager(cm, "");
    nb::object exit = special_method(cm, exit_name());
    if (!exit.is_valid()) no_context_manager(cm, " (missed __exit__ method)");
    value_ = steal_or_throw(PyObject_CallNoArgs(enter.ptr()));
    exit_ = std::move(exit);
}

void ContextScope::close() {
    nb::object exit = take_exit();
    PyObject* argv[] = {Py_None, Py_None, Py_None};
    steal_or_throw(PyObject_Vectorcall(exit.ptr(), argv, 3, nullptr));
}

bool ContextScope::close(const nb::python_error& error) {
    nb::object exit = take_exit();
    Handling handling(error);
    return truthy(exit(error.type(), error.value(), traceback_of(error)));
}

int ContextScope::traverse(visitproc visit, void* arg) const {
    Py_VISIT(exit_.ptr());
    Py_VISIT(value_.ptr());
    return 0;
}

nb::object ContextScope::take_exit() {
    nb::object exit = std::move(exit_);
    exit_ = nb::object();
    return exit;
}

}  // namespace zunt::rt
