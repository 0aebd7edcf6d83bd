/*
 * Wraps a logging framework's handler lock in a native object that forwards acquire, release and
 * any other attribute to the wrapped lock, except on a thread of the exchange lane. There, acquire
 * answers True at once and release does nothing, so the two stay paired without touching the real
 * lock. init_lock_type must run before wrap_lock builds any instance. The wrapped lock is held as
 * one strong reference, dropped by the garbage collector's clear or on deallocation.
 */
#include "zunt_core/logger/ner_lock.shared.hpp"

#include "runtime/deadline_call.hpp"
#include "runtime/host.hpp"
#include "zunt_core/logger/ner_service.shared.hpp"

#include <utility>
#include <vector>

namespace zunt::logger::ner {

using namespace rt;

namespace {

// The lock field becomes null after HandlerLock_clear, which is why the forwarding paths check it
// before use.
struct HandlerLock {
    PyObject ob_base;
    PyObject* lock;  // the framework's lock
};

// Process-wide, filled once by init_lock_type; the names are created as immortal strings so they
// are never released.
PyTypeObject* handler_lock_type = nullptr;
PyObject* name_acquire = nullptr;
PyObject* name_release = nullptr;
PyObject* name_at_fork_reinit = nullptr;

HandlerLock* as_handler_lock(PyObject* obj) { return reinterpret_cast<HandlerLock*>(obj); }

bool passes() { return on_lane_thread(exchange_thread_name()); }

// lock.<name>(*args, **kwargs) of the wrapped lock, for a method called with
// the vectorcall convention.
PyObject* call_wrapped(PyObject* self, PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Keyword values follow the positional ones in args, so total counts both; for example one
    // positional and kwnames ("timeout",) gives total 2.
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_Size(kwnames) : 0);
    constexpr Py_ssize_t small = 6;
    // One extra slot is kept at the front for the wrapped lock; up to six arguments fit on the
    // stack, more go to the vector.
    PyObject* local[small + 1];
    std::vector<PyObject*> large;
    PyObject** argv = local;
    if (total > small) {
        large.resize(static_cast<std::size_t>(total) + 1);
        argv = large.data();
    }
    // Slot 0 is the object whose method is called, so PyObject_VectorcallMethod receives nargs + 1
    // positionals: in the example, [lock, blocking, timeout] with nargs 2.
    argv[0] = as_handler_lock(self)->lock;
    if (argv[0] == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the handler's lock is gone");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < total; ++i) argv[i + 1] = args[i];
    return PyObject_VectorcallMethod(name, argv, static_cast<std::size_t>(nargs + 1), kwnames);
}

PyObject* HandlerLock_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Returning True matches what a successful acquire answers, so callers that test the result go
    // on as if they held the lock.
    if (passes()) Py_RETURN_TRUE;
    return call_wrapped(self, name_acquire, args, nargs, kwnames);
}

PyObject* HandlerLock_release(PyObject* self, PyObject*) {
    if (passes()) Py_RETURN_NONE;
    return call_wrapped(self, name_release, nullptr, 0, nullptr);
}

PyObject* HandlerLock_enter(PyObject* self, PyObject*) { return HandlerLock_acquire(self, nullptr, 0, nullptr); }

PyObject* HandlerLock_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return HandlerLock_release(self, nullptr); }

// In the child of a fork (the framework calls it for every handler).
PyObject* HandlerLock_at_fork_reinit(PyObject* self, PyObject*) {
    return call_wrapped(self, name_at_fork_reinit, nullptr, 0, nullptr);
}

// What the wrapped lock has besides (its _is_owned, say) answers through it.
PyObject* HandlerLock_getattro(PyObject* self, PyObject* name) {
    PyObject* value = PyObject_GenericGetAttr(self, name);
    // Only an AttributeError from the type's own attributes falls through to the wrapped lock; any
    // other error is returned as it is.
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    PyObject* lock = as_handler_lock(self)->lock;
    if (lock == nullptr) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    return PyObject_GetAttr(lock, name);
}

PyObject* HandlerLock_repr(PyObject* self) {
    return PyUnicode_FromFormat("<NER handler lock over %R>", as_handler_lock(self)->lock);
}

int HandlerLock_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a type made by PyType_FromSpec hold a reference to that heap type, so it is
    // visited as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_handler_lock(self)->lock);
    return 0;
}

int HandlerLock_clear(PyObject* self) {
    Py_CLEAR(as_handler_lock(self)->lock);
    return 0;
}

void HandlerLock_dealloc(PyObject* self) {
    // The object is untracked first so the collector cannot reach it while its reference is being
    // cleared.
    PyObject_GC_UnTrack(self);
    HandlerLock_clear(self);
    free_instance(self);
}

PyMethodDef handler_lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(HandlerLock_acquire)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"release", HandlerLock_release, METH_NOARGS, nullptr},
    {"__enter__", HandlerLock_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(HandlerLock_exit)), METH_FASTCALL, nullptr},
    {"_at_fork_reinit", HandlerLock_at_fork_reinit, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handler_lock_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(HandlerLock_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(HandlerLock_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(HandlerLock_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(HandlerLock_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(HandlerLock_repr)},
    {Py_tp_methods, handler_lock_methods},
    {0, nullptr},
};

// Python code cannot create instances of this type; wrap_lock is the only way one is built.
PyType_Spec handler_lock_spec = {
    "zunt_core.logger.ner_pii_logger_handler._HandlerLock",
    sizeof(HandlerLock),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    handler_lock_slots,
};

}  // namespace

// The type, once per process; like the package's other native types it is
// never released.
void init_lock_type() {
    // A second call keeps the type and the names already made.
    if (handler_lock_type != nullptr) return;
    for (auto [name, text] : {std::pair{&name_acquire, "acquire"}, std::pair{&name_release, "release"},
                              std::pair{&name_at_fork_reinit, "_at_fork_reinit"}}) {
        if (*name == nullptr) *name = immortal_name(text);
    }
    PyObject* tp = PyType_FromSpec(&handler_lock_spec);
    if (tp == nullptr) throw_current();
    handler_lock_type = reinterpret_cast<PyTypeObject*>(tp);
}

nb::object wrap_lock(nb::handle lock) {
    // Needs init_lock_type to have run, since handler_lock_type is null until then.
    nb::object obj = new_instance(handler_lock_type);
    as_handler_lock(obj.ptr())->lock = Py_NewRef(lock.ptr());
    return obj;
}

// The exact type is compared, so subclasses never match; before init_lock_type every valid object
// answers false.
bool is_wrapped_lock(nb::handle obj) { return obj.is_valid() && Py_TYPE(obj.ptr()) == handler_lock_type; }

}  // namespace zunt::logger::ner
