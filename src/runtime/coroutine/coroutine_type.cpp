// The coroutine type: its life (created, started, ended), the stretches of
// work it does for its caller, the host's protocol of a coroutine (send,
// throw, close, await, the slots the host's `await` and event loop use), its
// finalisation, and the host's questions about a coroutine.
#include "runtime/coroutine/object.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

#include <cstddef>

namespace zunt::rt::coro {

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* host_coroutine_type = nullptr;
PyTypeObject* host_generator_type = nullptr;
PyTypeObject* host_frame_type = nullptr;

namespace {

// The type's name as the host's messages about it show it.
constexpr const char* type_name = "zunt_core.coroutine";

// Drops the coroutine whose request it passed up (it runs again).
void drop_relay(CoroutineObject* c) {
    CoroutineObject* relayed = c->relayed_for;
    c->relayed_for = nullptr;
    Py_XDECREF(as_object(relayed));
}

// `error` (a new reference, taken over) with `earlier` as its __context__,
// chained as the host chains an error raised while another is handled (no
// cycle made). Answers the error (a new reference).
PyObject* raised_while_handling(PyObject* error, PyObject* earlier) {
    PyObject* handled = PyErr_GetHandledException();
    PyErr_SetHandledException(earlier);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    PyErr_SetHandledException(handled);
    Py_XDECREF(handled);
    return PyErr_GetRaisedException();
}

// One stretch of work done for the caller (a send, throw or close): marks
// the coroutine running, lets a started body enter() before and leave()
// after (and the innermost held one's), and releases the body once the
// coroutine has ended.
class Stretch {
public:
    Stretch(CoroutineObject* c, bool runs_body) : c_(c) {
        drop_relay(c);
        c->running = true;
        if (runs_body) enter_body(c);
        if (holds(c)) enter_body(c->held->back());
    }

    ~Stretch() {
        if (c_->held != nullptr) {
            for (auto e = c_->held->rbegin(); e != c_->held->rend(); ++e) leave_body(*e);
        }
        leave_body(c_);
        c_->running = false;
        release_body(c_);
    }

    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

private:
    CoroutineObject* c_;
};

bool check_not_running(CoroutineObject* c) {
    if (is_running(c)) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// Raises exc (a new reference, taken over).
PySendResult raise_error(PyObject* exc) {
    PyErr_SetRaisedException(exc);
    return PYGEN_ERROR;
}

// An error thrown in (a new reference, taken over) where the awaiter of `c`
// waits for the outcome that a driver kept for it: the outcome goes, an error
// it ended with becoming the thrown one's __context__, and the error is
// raised.
PySendResult throw_over_outcome(CoroutineObject* c, PyObject* error) {
    PyObject* outcome = c->outcome;
    c->outcome = nullptr;
    if (c->phase == Phase::raised) error = raised_while_handling(error, outcome);
    Py_XDECREF(outcome);
    c->phase = Phase::finished;
    return raise_error(error);
}

// A send to a coroutine that has ended: the outcome that a driver kept for
// its awaiter, or an error thrown in where that awaiter waits for it
// (throw_over_outcome); once its outcome went, it cannot be reused.
PySendResult answer_ended(CoroutineObject* c, PyObject** out) {
    PyObject* pending = take_pending(c);
    if (c->phase == Phase::finished) {
        Py_XDECREF(pending);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (pending != nullptr) return throw_over_outcome(c, pending);
    return hand_over(c, out);
}

// One step of `c` in a stretch of its own, with `in`; an error waiting for
// it takes the place of what `in` sends. Before its body starts, a thrown
// error is raised where the body would have begun, which never runs.
PySendResult step(CoroutineObject* c, Input in, PyObject** out) {
    PyObject* error = take_pending(c, in);
    nb::object keep = nb::steal(error);
    if (error != nullptr) in = Input::throwing(&error);
    switch (c->phase) {
        case Phase::created: {
            if (in.thrown == nullptr) return start(c, out);
            PyObject* exc = make_thrown(in);
            end(c, Phase::finished);
            return exc != nullptr ? raise_error(exc) : PYGEN_ERROR;
        }
        case Phase::requested:
            // Its request came back down unanswered: it starts its awaited
            // object itself.
        case Phase::started:
            c->phase = Phase::started;
            Py_CLEAR(c->handled);
            return run(c, in, out);
        case Phase::refused: {
            // Too deep to start: its awaited object fails at once, never
            // started (or with the error thrown in).
            c->phase = Phase::started;
            Py_CLEAR(c->handled);
            if (PyObject* awaited = c->awaiting) {
                c->awaiting = nullptr;
                Py_XDECREF(close_iterator(awaited));
                Py_DECREF(awaited);
            }
            if (in.thrown != nullptr) {
                if (PyObject* exc = make_thrown(in)) PyErr_SetRaisedException(exc);
            } else {
                PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            }
            return resume_with_error(c, out);
        }
        default:
            PyErr_SetString(PyExc_SystemError, "coroutine stepped after it ended");
            return PYGEN_ERROR;
    }
}

// The host's protocol of its event loop (PyIter_Send from C: asyncio's
// Task, the toolkit's own drivers): the result comes back without a
// StopIteration.
PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return send_to(as_coroutine(self), value, out);
}

// next(): what the host's `await` and `yield from` step a coroutine of the
// toolkit with, having taken it as the iterator to delegate to (await_slot,
// coroutine_iter). Anything else is refused, as the host's coroutine is no
// iterator: the host's `await` that took it from another object's
// __await__ (a frame of the host's sends to it), as the host refuses its own
// coroutine there, and next() or iteration.
PyObject* coroutine_iternext(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    if (!c->handed_out) {
        if (running_frame_sends()) {
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        } else {
            PyErr_Format(PyExc_TypeError, "'%s' object is not an iterator", type_name);
        }
        return nullptr;
    }
    PyObject* out = nullptr;
    const PySendResult r = send_to(c, Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        // Exhausted with None: no StopIteration needed.
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

// iter(): refused, as for the host's coroutine, except where a `yield from`
// of a generator-based coroutine takes it, as it takes the host's coroutine
// (the coroutine is handed out as its own iterator); a plain generator's
// `yield from` is refused in the host's words.
PyObject* coroutine_iter(PyObject* self) {
    long flags = 0;
    if (running_frame_gets_yield_from_iter(&flags)) {
        if ((flags & (co_coroutine | co_iterable_coroutine)) != 0) {
            as_coroutine(self)->handed_out = true;
            return Py_NewRef(self);
        }
        PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object is not iterable", type_name);
    return nullptr;
}

// The type needs __next__ and __iter__ for the host's `await` and `yield
// from` (iternext and iter above); the object shows neither, as the host's
// coroutine has none.
bool is_hidden_name(PyObject* name) {
    if (!PyUnicode_Check(name) || PyUnicode_GetLength(name) != 8) return false;
    return PyUnicode_CompareWithASCIIString(name, "__next__") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "__iter__") == 0;
}

PyObject* coroutine_getattro(PyObject* self, PyObject* name) {
    if (is_hidden_name(name)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", type_name, name);
        return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* coroutine_dir(PyObject* self, PyObject*) {
    try {
        nb::object object_dir = get_attr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nb::str("__dir__"));
        nb::object names = call(object_dir, self);
        nb::list shown;
        for (nb::handle name : names) {
            if (!is_hidden_name(name.ptr())) shown.append(name);
        }
        return shown.release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    const PySendResult r = send_to(as_coroutine(self), value, &out);
    return as_method_result(r, out);
}

// Ends one level of a chain that is closed while it waits, as the host's
// frame ends when closed at an await: what it awaits is closed, then the body
// ends with GeneratorExit (close()) when that went well, else with that
// object's error (resume_error). The level has finished. Answers the error
// close() raises for it (a new reference), or null.
PyObject* close_level(CoroutineObject* x) {
    PyObject* awaited = x->awaiting;
    x->awaiting = nullptr;
    PyObject* error = awaited != nullptr ? close_iterator(awaited) : nullptr;
    Py_XDECREF(awaited);
    end(x, Phase::finished);
    if (x->body == nullptr) return error;
    try {
        if (error == nullptr) {
            x->body->close();
        } else {
            PyErr_SetRaisedException(error);
            error = nullptr;
            nb::python_error raised;
            Step step = x->body->resume_error(raised);
            if (!step.done) {
                // It would await again: the host's error for a frame that
                // goes on after GeneratorExit; what it awaits is closed.
                Py_XDECREF(close_iterator(step.value.ptr()));
                PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
                return PyErr_GetRaisedException();
            }
        }
    } catch (...) {
        translate_exception();
        error = PyErr_GetRaisedException();
    }
    if (error != nullptr && (PyErr_GivenExceptionMatches(error, PyExc_GeneratorExit) ||
                             PyErr_GivenExceptionMatches(error, PyExc_StopIteration))) {
        Py_CLEAR(error);
    }
    return error;
}

// Whether dropping the coroutine has work to do (finalize).
bool needs_finalizing(const CoroutineObject* c) {
    return c->phase == Phase::created || (!ended(c) && c->awaiting != nullptr && !is_running(c));
}

// The warnings module's function named `name`, found as the host finds it for
// its warning about a coroutine never awaited: the module imported (or, while
// the host shuts down, as sys.modules still has it); neither a module that
// cannot be imported nor a missing function is an error. New reference, or
// null.
PyObject* warnings_function(const char* name) {
    nb::str module_name("warnings");
    PyObject* warnings = PyImport_GetModule(module_name.ptr());
    if (warnings == nullptr) {
        PyErr_Clear();
        warnings = PyImport_Import(module_name.ptr());
    }
    if (warnings == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
        return nullptr;
    }
    PyObject* fn = PyObject_GetAttrString(warnings, name);
    Py_DECREF(warnings);
    if (fn == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return fn;
}

// The host's warning for a coroutine never awaited: through
// warnings._warn_unawaited_coroutine, which adds where the coroutine was made
// (cr_origin) and names it as the warning's source (for tracemalloc); when
// that fails otherwise than by the warning itself, that error is reported
// and the plain warning given. Throws the warning when it is an error.
void warn_never_awaited(PyObject* self) {
    bool warned = false;
    if (PyObject* warn = warnings_function("_warn_unawaited_coroutine")) {
        PyObject* r = call_one(warn, self);
        Py_DECREF(warn);
        warned = r != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
    }
    if (warned) {
        if (PyErr_Occurred()) throw_current();
        return;
    }
    if (PyErr_Occurred()) {
        nb::python_error error;
        write_unraisable(error, self);
    }
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", as_coroutine(self)->qualname) !=
        0) {
        throw_current();
    }
}

// Like the host's coroutines: one dropped without ever being awaited warns
// that it was never awaited; one dropped while it waits is closed first.
void coroutine_finalize(PyObject* self) { finalize(self, true); }

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* c = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->awaiting);
    Py_VISIT(c->wrapped);
    Py_VISIT(c->stand_in);
    Py_VISIT(c->outcome);
    Py_VISIT(c->pending);
    Py_VISIT(c->handled);
    Py_VISIT(as_object(c->relayed_for));
    if (c->held != nullptr) {
        for (CoroutineObject* e : *c->held) Py_VISIT(as_object(e));
    }
    if (c->body != nullptr) {
        if (int r = c->body->traverse(visit, arg)) return r;
    }
    return 0;
}

int coroutine_clear(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    Py_CLEAR(c->awaiting);
    Py_CLEAR(c->wrapped);
    Py_CLEAR(c->outcome);
    Py_CLEAR(c->pending);
    Py_CLEAR(c->handled);
    drop_relay(c);
    if (std::vector<CoroutineObject*>* held = c->held) {
        c->held = nullptr;
        for (CoroutineObject* e : *held) Py_DECREF(as_object(e));
        delete held;
    }
    drop_stand_in(c);
    delete c->body;
    c->body = nullptr;
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    // As for the host's coroutines, weak references die first, before the
    // finaliser runs, and stay dead if it revives the coroutine. Untracked
    // meanwhile: a collection that their callbacks start must not meet an
    // object without references.
    PyObject_GC_UnTrack(self);
    if (c->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    if (needs_finalizing(c)) {
        // The finaliser runs on a live object: revive it for the time of the
        // call (as the host does for its own finalisers), and keep it when
        // the finaliser stored a new reference to it.
        PyObject_GC_Track(self);
        Py_SET_REFCNT(self, 1);
        coroutine_finalize(self);
        Py_ssize_t left = Py_REFCNT(self) - 1;
        Py_SET_REFCNT(self, left);
        if (left > 0) return;
        PyObject_GC_UnTrack(self);
    }
    coroutine_clear(self);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->origin);
    free_instance(self);
}

PyObject* coroutine_get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }

PyObject* coroutine_get_name(PyObject* self, void*) {
    PyObject* q = as_coroutine(self)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}

// A getter's answer: what `work` made, or null with the error set.
template <class Work>
PyObject* answer(Work&& work) noexcept {
    try {
        return work().release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

// The attribute of the awaited object that introspection of a wrapper shows,
// when that object is a coroutine (`coroutine_name`) or a generator
// (`generator_name`); unset when it is neither.
nb::object seen_through(nb::handle awaited, const char* coroutine_name, const char* generator_name) {
    nb::object value = attr_or_missing(awaited, coroutine_name);
    return value.is_valid() ? value : attr_or_missing(awaited, generator_name);
}

// cr_origin: where the coroutine was made, if origin tracking was on then.
PyObject* coroutine_get_origin(PyObject* self, void*) {
    PyObject* origin = as_coroutine(self)->origin;
    return Py_NewRef(origin != nullptr ? origin : Py_None);
}

PyObject* coroutine_get_running(PyObject* self, void*) { return PyBool_FromLong(is_running(as_coroutine(self))); }

PyObject* coroutine_get_suspended(PyObject* self, void*) { return PyBool_FromLong(waits(as_coroutine(self))); }

PyObject* coroutine_get_code(PyObject* self, void*) {
    return answer([&]() -> nb::object { return code_of(as_coroutine(self)); });
}

// cr_frame: None once ended; a wrapper's is the frame of the coroutine it
// awaits, or the stand-in.
PyObject* coroutine_get_frame(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return answer([&]() -> nb::object {
        if (ended(c) || c->wrapped == nullptr) return nb::none();
        if (c->awaiting != nullptr) {
            nb::object awaited = nb::borrow(c->awaiting);
            nb::object frame = seen_through(awaited, "cr_frame", "gi_frame");
            if (frame.is_valid() && !frame.is_none()) return frame;
        }
        return stand_in_frame(c);
    });
}

// cr_await: what it awaits while it waits, else None (while it runs too, as
// the host's answers); a wrapper's is what the coroutine it awaits awaits.
PyObject* coroutine_get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return answer([&]() -> nb::object {
        if (c->awaiting == nullptr || is_running(c)) return nb::none();
        nb::object awaited = nb::borrow(c->awaiting);
        if (c->wrapped != nullptr) {
            nb::object inner = seen_through(awaited, "cr_await", "gi_yieldfrom");
            if (inner.is_valid()) return inner;
        }
        return waits(c) ? awaited : nb::none();
    });
}

PyMethodDef coroutine_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coroutine_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(throw_method)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(close_method), METH_NOARGS, nullptr},
    {"__await__", reinterpret_cast<PyCFunction>(await_method), METH_NOARGS | METH_COEXIST, nullptr},
    {"__dir__", reinterpret_cast<PyCFunction>(coroutine_dir), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__qualname__", coroutine_get_qualname, nullptr, nullptr, nullptr},
    {"__name__", coroutine_get_name, nullptr, nullptr, nullptr},
    {"cr_running", coroutine_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coroutine_get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", coroutine_get_frame, nullptr, nullptr, nullptr},
    {"cr_await", coroutine_get_await, nullptr, nullptr, nullptr},
    {"cr_code", coroutine_get_code, nullptr, nullptr, nullptr},
    {"cr_origin", coroutine_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The host's coroutines take weak references.
PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_iter, reinterpret_cast<void*>(coroutine_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_tp_getattro, reinterpret_cast<void*>(coroutine_getattro)},
    {Py_am_await, reinterpret_cast<void*>(await_slot)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    type_name,
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    coroutine_slots,
};

}  // namespace

bool is_running(const CoroutineObject* c) {
    return c->running || c->phase == Phase::held || relays_for_running(c);
}

bool waits(const CoroutineObject* c) {
    return c->phase != Phase::created && !ended(c) && c->awaiting != nullptr && !is_running(c);
}

void end(CoroutineObject* c, Phase phase) {
    c->phase = phase;
    Py_CLEAR(c->awaiting);
    drop_stand_in(c);
}

void release_body(CoroutineObject* c) {
    if (!ended(c) || c->body == nullptr) return;
    nb::error_scope pending;
    AsyncBody* body = c->body;
    c->body = nullptr;
    delete body;
}

void enter_body(CoroutineObject* c) {
    if (c->entered || c->body == nullptr) return;
    nb::error_scope pending;
    try {
        c->body->enter();
        c->entered = true;
    } catch (...) {
        translate_exception();
        add_pending(c, PyErr_GetRaisedException());
    }
}

void leave_body(CoroutineObject* c) {
    if (!c->entered) return;
    c->entered = false;
    AsyncBody* body = c->body;
    if (body != nullptr) run_unraisable(nb::handle(as_object(c)), [&] { body->leave(); });
}

void add_pending(CoroutineObject* c, PyObject* error) {
    PyObject* earlier = c->pending;
    if (earlier == nullptr) {
        c->pending = error;
        return;
    }
    c->pending = raised_while_handling(error, earlier);
    Py_DECREF(earlier);
}

PyObject* take_pending(CoroutineObject* c) {
    PyObject* error = c->pending;
    c->pending = nullptr;
    return error;
}

PyObject* take_pending(CoroutineObject* c, const Input& in) {
    PyObject* error = take_pending(c);
    if (error == nullptr || in.thrown == nullptr) return error;
    // What the step throws, or the error that the arguments of the throw
    // make.
    PyObject* thrown = make_thrown(in);
    if (thrown == nullptr) thrown = PyErr_GetRaisedException();
    error = raised_while_handling(error, thrown);
    Py_DECREF(thrown);
    return error;
}

PyObject* as_method_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        // The coroutine's return: StopIteration(result) pending.
        PyObject* exc = call_one(PyExc_StopIteration, out);
        Py_DECREF(out);
        if (exc != nullptr) {
            PyErr_SetObject(PyExc_StopIteration, exc);
            Py_DECREF(exc);
        }
    }
    return nullptr;
}

PySendResult send_to(CoroutineObject* c, PyObject* value, PyObject** out) {
    if (!check_not_running(c)) return PYGEN_ERROR;
    if (ended(c)) return answer_ended(c, out);
    if (c->phase == Phase::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    Stretch stretch(c, true);
    Input in;
    in.value = value;
    return step(c, in, out);
}

// throw(typ[, val[, tb]]), as the host's coroutine takes it: the older
// form warns; while it waits, the awaited object gets the error (the
// arguments as they are when they make no exception, for that object to
// refuse); before it starts, the error comes straight back and it never
// runs; once it has finished, it cannot be reused. One whose outcome a driver
// keeps for its awaiter lets that go and raises the error, as its awaiter
// would at its await (throw_over_outcome).
PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CoroutineObject* c = as_coroutine(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    if (!check_not_running(c)) return nullptr;
    if (c->phase != Phase::created && !ended(c) && c->awaiting != nullptr) {
        Stretch stretch(c, true);
        PyObject* out = nullptr;
        const PySendResult r = step(c, Input{Py_None, args, nargs}, &out);
        return as_method_result(r, out);
    }
    PyObject* exc = make_thrown(Input{Py_None, args, nargs});
    if (exc == nullptr) return nullptr;
    if (c->phase == Phase::finished) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (ended(c)) {
        throw_over_outcome(c, exc);
        return nullptr;
    }
    {
        // Not started: raised where the body would have begun, which never
        // runs.
        Stretch stretch(c, false);
        end(c, Phase::finished);
    }
    PyErr_SetRaisedException(exc);
    return nullptr;
}

PyObject* close_method(PyObject* self, PyObject*) {
    CoroutineObject* c = as_coroutine(self);
    if (is_running(c)) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (ended(c)) {
        // Its awaiter is closed after its driver ran it to its end: the
        // error it ended with goes on to that awaiter.
        Py_CLEAR(c->pending);
        if (c->phase == Phase::finished) Py_RETURN_NONE;
        PyObject* out = nullptr;
        if (hand_over(c, &out) == PYGEN_ERROR) return nullptr;
        Py_XDECREF(out);
        Py_RETURN_NONE;
    }
    if (c->phase == Phase::created) {
        // As the host's: a coroutine closed before it started keeps the frame
        // it showed, which stays the coroutine's while the coroutine lives
        // (its clear() then leaves f_trace).
        Stretch stretch(c, false);
        c->phase = Phase::finished;
        Py_RETURN_NONE;
    }
    if (c->awaiting == nullptr) Py_RETURN_NONE;
    PyObject* error = nullptr;
    PyObject* not_entered = nullptr;
    {
        Stretch stretch(c, true);
        // Innermost first, as the host closes a chain: each coroutine it
        // holds, whose error goes on to the level that awaits it, then itself.
        while (holds(c)) {
            CoroutineObject* e = c->held->back();
            if (e->phase == Phase::held) {
                e->outcome = close_level(e);
                e->phase = e->outcome != nullptr ? Phase::raised : Phase::returned;
            }
            pop_held(c);
        }
        error = close_level(c);
        not_entered = take_pending(c);
    }
    // An error of enter() goes out once the coroutine is closed, unless
    // closing raised one of its own.
    if (error == nullptr) error = not_entered;
    else Py_XDECREF(not_entered);
    if (error != nullptr) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Like the host's `await`: a coroutine that waits, driven by an awaiter
// already, refuses a second one. The coroutine is handed out as its own
// iterator.
PyObject* await_slot(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    if (waits(c)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    c->handed_out = true;
    return Py_NewRef(self);
}

// The host's finalisation of its coroutines, for the coroutine dropped and
// for clear() of its stand-in frame: one never awaited warns that it was
// never awaited; one that waits is closed. An error of either is reported as
// unraisable. One never awaited that is being dropped is as good as closed
// once it has warned, so that it warns once; clear() leaves it as it was (it
// can still run, and warns again if dropped unawaited), as the host does.
void finalize(PyObject* self, bool dropped) {
    CoroutineObject* c = as_coroutine(self);
    if (!needs_finalizing(c)) return;
    run_unraisable(nb::handle(self), [&] {
        if (c->phase == Phase::created) {
            if (dropped) end(c, Phase::finished);
            warn_never_awaited(self);
            return;
        }
        steal_or_throw(close_method(self, nullptr));
    });
}

}  // namespace zunt::rt::coro

namespace zunt::rt {

using namespace coro;

Step AsyncBody::resume_error(nb::python_error& error) { throw std::move(error); }

void AsyncBody::enter() {}

void AsyncBody::leave() {}

void AsyncBody::close() {}

int AsyncBody::traverse(visitproc, void*) { return 0; }

void init_coroutine_type() {
    if (coroutine_type != nullptr) return;
    // The host's types first: a stand-in frame needs its class once it exists.
    nb::object types = nb::module_::import_("types");
    host_coroutine_type = reinterpret_cast<PyTypeObject*>(types.attr("CoroutineType").ptr());
    host_frame_type = reinterpret_cast<PyTypeObject*>(types.attr("FrameType").ptr());
    host_generator_type = reinterpret_cast<PyTypeObject*>(types.attr("GeneratorType").ptr());
    init_host_frames();
    init_await_protocol();
    nb::object frame_tp = nb::steal(reinterpret_cast<PyObject*>(make_stand_in_frame_type()));
    nb::object iterator_tp = nb::steal(reinterpret_cast<PyObject*>(make_await_iterator_type()));
    PyObject* tp = PyType_FromSpec(&coroutine_spec);
    if (tp == nullptr) throw_current();
    frame_tp.release();
    iterator_tp.release();
    coroutine_type = reinterpret_cast<PyTypeObject*>(tp);
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle(tp));
}

nb::object make_coroutine(std::unique_ptr<AsyncBody> body, const char* qualname) {
    nb::object name = steal_or_throw(PyUnicode_FromString(qualname));
    return make_coroutine(std::move(body), name);
}

nb::object make_coroutine(std::unique_ptr<AsyncBody> body, nb::handle qualname) {
    return make_coroutine(std::move(body), qualname, nb::handle());
}

nb::object make_coroutine(std::unique_ptr<AsyncBody> body, nb::handle qualname, nb::handle wrapped) {
    init_coroutine_type();
    nb::object origin = origin_here();
    nb::object obj = new_instance(coroutine_type);
    CoroutineObject* c = as_coroutine(obj.ptr());
    // new_instance zeroes the fields: null pointers, zero counts, false flags,
    // and the first phase, created.
    c->qualname = Py_NewRef(qualname.ptr());
    c->body = body.release();
    c->wrapped = wrapped.is_valid() ? Py_NewRef(wrapped.ptr()) : nullptr;
    c->origin = origin.is_valid() ? origin.release().ptr() : nullptr;
    c->phase = Phase::created;
    return obj;
}

}  // namespace zunt::rt
