// The await protocol, on the host's rules: the iterator `await` takes from
// an awaitable, a throw() and a close() passed to the awaited object, and
// the iterator that a coroutine's __await__() answers.
#include "runtime/coroutine/object.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

namespace zunt::rt::coro {

PyTypeObject* await_iterator_type = nullptr;

namespace {

// "cr_await" and "gi_yieldfrom", made once: read at every await of a host
// coroutine, and at every throw into a coroutine or generator of the host's.
PyObject* cr_await_name = nullptr;
PyObject* gi_yieldfrom_name = nullptr;

// The name of a type as the host's messages show it.
nb::object type_name(PyTypeObject* type) { return steal_or_throw(PyType_GetName(type)); }

// A generator that types.coroutine made awaitable, which the host's `await`
// takes as it is.
bool is_generator_based_coroutine(PyObject* obj) {
    if (Py_TYPE(obj) != host_generator_type) return false;
    nb::object code = get_attr(obj, nb::str("gi_code"));
    nb::object flags = get_attr(code, nb::str("co_flags"));
    const long value = PyLong_AsLong(flags.ptr());
    if (value == -1 && PyErr_Occurred()) throw_current();
    return (value & co_iterable_coroutine) != 0;
}

// A coroutine of the host's or of the toolkit's, or a generator that
// types.coroutine made one: what an __await__() may not return.
bool is_coroutine(PyObject* obj) {
    return Py_TYPE(obj) == host_coroutine_type || Py_TYPE(obj) == coroutine_type || is_generator_based_coroutine(obj);
}

// A host coroutine, awaited directly: refused, as the host's `await` refuses
// it, while it waits for another awaiter.
PyObject* host_coroutine_iterator(PyObject* coroutine) {
    PyObject* awaited = PyObject_GetAttr(coroutine, cr_await_name);
    if (awaited == nullptr) return nullptr;
    const bool waits_already = awaited != Py_None;
    Py_DECREF(awaited);
    if (waits_already) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(coroutine);
}

// __await__() of a coroutine: as the host's coroutine answers it, an
// iterator over the coroutine (next, send, throw, close), for an awaitable's
// own __await__ to delegate to with `yield from`. `await` itself takes the
// coroutine directly (its am_await slot).
struct AwaitIterator {
    PyObject ob_base;
    PyObject* coroutine;
};

PyObject* coroutine_of(PyObject* self) { return reinterpret_cast<AwaitIterator*>(self)->coroutine; }

// The toolkit's coroutine that the host coroutine or generator `it` awaits
// (directly, or through the iterator its __await__() made), or null.
CoroutineObject* awaited_toolkit_coroutine(PyObject* it) {
    PyObject* name = Py_TYPE(it) == host_coroutine_type ? cr_await_name : gi_yieldfrom_name;
    nb::object awaited = attr_or_missing(it, name);
    if (!awaited.is_valid()) return nullptr;
    PyObject* a = awaited.ptr();
    if (Py_TYPE(a) == await_iterator_type) a = coroutine_of(a);
    return Py_TYPE(a) == coroutine_type ? as_coroutine(a) : nullptr;
}

// Whether `it` is a coroutine or generator of the host's, whose throw() the
// host's own throw() reaches without a call.
bool host_delegate(PyObject* it) {
    return Py_TYPE(it) == host_coroutine_type || Py_TYPE(it) == host_generator_type;
}

// What a throw() that raised comes to: when it raised StopIteration, the
// awaited object returned (its value in `result`); else it failed, with
// the error set.
PySendResult stopped(PyObject** result) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        PyObject* value = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (value != nullptr) {
            *result = value;
            return PYGEN_RETURN;
        }
    }
    return PYGEN_ERROR;
}

// exc thrown into the host coroutine or generator `it`, which awaits the
// toolkit's coroutine `awaited`: `it` is resumed, so that its frame runs (and
// shows on the stack) while `awaited` takes the error, as the host's throw()
// runs the frame of each coroutine of its own it passes an error through.
// Its send reaches `awaited` at once, which throws `exc` in at that step.
PySendResult throw_through(PyObject* it, CoroutineObject* awaited, PyObject* exc, PyObject** result) {
    nb::object keep = nb::borrow(as_object(awaited));
    add_pending(awaited, Py_NewRef(exc));
    const PySendResult r = PyIter_Send(it, Py_None, result);
    // Taken at that step; left only when something else ran first.
    Py_CLEAR(awaited->pending);
    return r;
}

PySendResult await_iterator_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return send_to(as_coroutine(coroutine_of(self)), value, out);
}

PyObject* await_iterator_next(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult r = send_to(as_coroutine(coroutine_of(self)), Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        // Exhausted with None: no StopIteration needed.
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

PyObject* await_iterator_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    const PySendResult r = send_to(as_coroutine(coroutine_of(self)), value, &out);
    return as_method_result(r, out);
}

PyObject* await_iterator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_method(coroutine_of(self), args, nargs);
}

PyObject* await_iterator_close(PyObject* self, PyObject*) { return close_method(coroutine_of(self), nullptr); }

int await_iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coroutine_of(self));
    return 0;
}

int await_iterator_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<AwaitIterator*>(self)->coroutine);
    return 0;
}

void await_iterator_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    await_iterator_clear(self);
    free_instance(self);
}

PyMethodDef await_iterator_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(await_iterator_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(await_iterator_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(await_iterator_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(await_iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(await_iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_iterator_next)},
    {Py_am_send, reinterpret_cast<void*>(await_iterator_am_send)},
    {Py_tp_methods, await_iterator_methods},
    {0, nullptr},
};

PyType_Spec await_iterator_spec = {
    "zunt_core.coroutine_wrapper",
    sizeof(AwaitIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    await_iterator_slots,
};

}  // namespace

void init_await_protocol() {
    cr_await_name = immortal_name("cr_await");
    gi_yieldfrom_name = immortal_name("gi_yieldfrom");
}

PyTypeObject* make_await_iterator_type() {
    PyObject* tp = PyType_FromSpec(&await_iterator_spec);
    if (tp == nullptr) throw_current();
    await_iterator_type = reinterpret_cast<PyTypeObject*>(tp);
    return await_iterator_type;
}

// __await__(), called by name: the iterator above (the am_await slot stays
// the fast way of `await`). The coroutine itself is not handed out: the
// iterator steps it, and it stays no iterator to anything else.
PyObject* await_method(PyObject* self, PyObject*) {
    PyObject* it = nullptr;
    try {
        it = new_instance(await_iterator_type).release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
    reinterpret_cast<AwaitIterator*>(it)->coroutine = Py_NewRef(self);
    return it;
}

// As the host's `await` gets it: a coroutine (the host's, the toolkit's, or
// a generator that types.coroutine made one) is iterated directly, refused
// while it waits for another awaiter; anything else through the
// __await__ of its type (its am_await slot), whose result must be an
// iterator and no coroutine.
PyObject* awaitable_iterator(PyObject* awaitable) {
    PyTypeObject* type = Py_TYPE(awaitable);
    if (type == host_coroutine_type) return host_coroutine_iterator(awaitable);
    if (type == coroutine_type) return await_slot(awaitable);
    try {
        if (is_generator_based_coroutine(awaitable)) return Py_NewRef(awaitable);
        auto get = reinterpret_cast<unaryfunc>(PyType_GetSlot(type, Py_am_await));
        if (get == nullptr) {
            PyErr_Format(PyExc_TypeError, "object %U can't be used in 'await' expression", type_name(type).ptr());
            return nullptr;
        }
        nb::object it = steal_or_throw(get(awaitable));
        if (is_coroutine(it.ptr())) {
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it.ptr())) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%U'",
                         type_name(Py_TYPE(it.ptr())).ptr());
            return nullptr;
        }
        return it.release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

PyObject* close_iterator(PyObject* it) {
    PyObject* closer = PyObject_GetAttrString(it, "close");
    if (closer == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr_GetRaisedException();
        PyErr_Clear();
        return nullptr;
    }
    PyObject* r = PyObject_CallNoArgs(closer);
    Py_DECREF(closer);
    if (r == nullptr) return PyErr_GetRaisedException();
    Py_DECREF(r);
    return nullptr;
}

PyObject* make_thrown(const Input& in) {
    PyObject* typ = in.thrown[0];
    PyObject* val = in.thrown_count > 1 ? in.thrown[1] : nullptr;
    PyObject* tb = in.thrown_count > 2 ? in.thrown[2] : nullptr;
    if (val == Py_None) val = nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        // As the host normalises an error: a value that is an instance of the
        // class is the error, anything else the argument(s) of a new one.
        int instance = 0;
        if (val != nullptr && PyExceptionInstance_Check(val)) {
            instance = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
            if (instance < 0) return nullptr;
        }
        if (instance) {
            exc = Py_NewRef(val);
        } else if (val == nullptr) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = call_one(typ, val);
        }
        if (exc == nullptr) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyObject* name = PyType_GetName(Py_TYPE(exc));
            if (name != nullptr) {
                PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %U",
                             typ, name);
                Py_DECREF(name);
            }
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyObject* name = PyType_GetName(Py_TYPE(typ));
        if (name != nullptr) {
            PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %U",
                         name);
            Py_DECREF(name);
        }
        return nullptr;
    }
    if (tb != nullptr) PyException_SetTraceback(exc, tb);
    return exc;
}

// As the host's throw() passes it to what its frame awaits: GeneratorExit
// closes that object and is raised at the await (or the error of its close
// is); a coroutine or generator of the host's gets the error the arguments
// make (arguments that make none raise their error at the await, and leave
// it as it is), through its frame when it awaits a coroutine of the
// toolkit's (throw_through); anything else gets the arguments as they are,
// to check them itself; an object without throw() lets the error be raised
// at the await.
PySendResult throw_into(PyObject* it, const Input& in, PyObject** result) {
    if (PyErr_GivenExceptionMatches(in.thrown[0], PyExc_GeneratorExit)) {
        PyObject* error = close_iterator(it);
        if (error == nullptr) {
            error = make_thrown(in);
            if (error == nullptr) return PYGEN_ERROR;
        }
        PyErr_SetRaisedException(error);
        return PYGEN_ERROR;
    }
    PyObject* thrower = PyObject_GetAttrString(it, "throw");
    if (thrower == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        PyObject* exc = make_thrown(in);
        if (exc != nullptr) PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    nb::object bound = nb::steal(thrower);
    PyObject* r = nullptr;
    if (in.thrown_count == 1 || host_delegate(it)) {
        nb::object exc = nb::steal(make_thrown(in));
        if (!exc.is_valid()) return PYGEN_ERROR;
        if (host_delegate(it)) {
            CoroutineObject* awaited = nullptr;
            try {
                awaited = awaited_toolkit_coroutine(it);
            } catch (...) {
                translate_exception();
                return PYGEN_ERROR;
            }
            if (awaited != nullptr) return throw_through(it, awaited, exc.ptr(), result);
        }
        r = call_one(thrower, exc.ptr());
    } else {
        r = PyObject_Vectorcall(thrower, in.thrown, static_cast<size_t>(in.thrown_count), nullptr);
    }
    if (r != nullptr) {
        *result = r;
        return PYGEN_NEXT;
    }
    return stopped(result);
}

}  // namespace zunt::rt::coro
