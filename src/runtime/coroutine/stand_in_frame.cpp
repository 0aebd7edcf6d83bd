// What a coroutine standing for a function shows as its frame while it has
// none of the host's to show: a frame of the function's code that has not
// started, as far as the host's stack walks and inspect read one (f_code,
// f_lineno at the code's first line, f_lasti, f_globals, f_builtins, empty
// f_locals, no f_back), with the host's f_trace, f_trace_lines,
// f_trace_opcodes and clear(). The stable ABI cannot make a frame of the
// host's, so it answers __class__ with types.FrameType, for inspect.isframe
// and the inspect functions that check it (getframeinfo, getouterframes).
#include "runtime/coroutine/object.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

#include <cstddef>

namespace zunt::rt::coro {

namespace {

struct StandInFrame {
    PyObject ob_base;
    PyObject* code;
    PyObject* globals;
    PyObject* builtins;
    PyObject* lineno;
    PyObject* locals;
    PyObject* trace;  // f_trace, or null for None
    // The coroutine it stands in for, while that coroutine keeps it (its
    // stand_in): borrowed, and set to null by the coroutine when it lets the
    // frame go, once it ends or is cleared. Like the host's frame, the
    // stand-in does not keep its coroutine alive.
    CoroutineObject* coroutine;
    int lasti;
    char trace_lines;    // f_trace_lines, a bool
    char trace_opcodes;  // f_trace_opcodes, a bool
};

PyTypeObject* stand_in_frame_type = nullptr;

StandInFrame* as_stand_in(PyObject* obj) { return reinterpret_cast<StandInFrame*>(obj); }

PyObject* stand_in_frame_back(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* stand_in_frame_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(host_frame_type)); }

PyObject* stand_in_frame_get_trace(PyObject* self, void*) {
    PyObject* trace = as_stand_in(self)->trace;
    return Py_NewRef(trace != nullptr ? trace : Py_None);
}

// As on the host's frame: any object is taken, None and `del` unset it.
int stand_in_frame_set_trace(PyObject* self, PyObject* value, void*) {
    StandInFrame* f = as_stand_in(self);
    PyObject* old = f->trace;
    f->trace = value == Py_None ? nullptr : Py_XNewRef(value);
    Py_XDECREF(old);
    return 0;
}

// A frame of the host's has no __module__ (its type is a static one), the
// stand-in's type has one: inspect.getmodule would take that module for the
// module of the frame's code.
PyObject* stand_in_frame_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        PyErr_SetString(PyExc_AttributeError, "'frame' object has no attribute '__module__'");
        return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* stand_in_frame_repr(PyObject* self) {
    StandInFrame* f = as_stand_in(self);
    PyObject* filename = PyObject_GetAttrString(f->code, "co_filename");
    PyObject* name = filename ? PyObject_GetAttrString(f->code, "co_name") : nullptr;
    PyObject* text = name ? PyUnicode_FromFormat("<frame of a coroutine not started, file %R, line %S, code %S>",
                                                 filename, f->lineno, name)
                          : nullptr;
    Py_XDECREF(filename);
    Py_XDECREF(name);
    return text;
}

int stand_in_frame_traverse(PyObject* self, visitproc visit, void* arg) {
    StandInFrame* f = as_stand_in(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->lineno);
    Py_VISIT(f->locals);
    Py_VISIT(f->trace);
    return 0;
}

int stand_in_frame_clear(PyObject* self) {
    StandInFrame* f = as_stand_in(self);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->lineno);
    Py_CLEAR(f->locals);
    Py_CLEAR(f->trace);
    return 0;
}

void stand_in_frame_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    stand_in_frame_clear(self);
    free_instance(self);
}

// clear(), as the host's frame of a coroutine answers it for the state the
// coroutine is in: before it starts, the coroutine's finalisation (the
// warning that it was never awaited); while it runs, an error; while it
// waits, an error from 3.13 on, before that its finalisation (it is closed).
// Once the coroutine has ended or is gone, the host's frame drops the
// references it holds; of those, the stand-in has only f_trace. A coroutine
// closed before it started still holds its frame while it lives, and clear()
// has nothing to do then.
PyObject* stand_in_frame_clear_method(PyObject* self, PyObject*) {
    StandInFrame* f = as_stand_in(self);
    if (f->coroutine == nullptr) {
        Py_CLEAR(f->trace);
        Py_RETURN_NONE;
    }
    CoroutineObject* c = f->coroutine;
    if (is_running(c)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    if (waits(c) && Py_Version >= python_3_13) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear a suspended frame");
        return nullptr;
    }
    // The warning's handlers and the close run code, which may drop the
    // coroutine's last other reference meanwhile.
    nb::object coroutine = nb::borrow(as_object(c));
    finalize(coroutine.ptr(), false);
    Py_RETURN_NONE;
}

PyMemberDef stand_in_frame_members[] = {
    {"f_code", Py_T_OBJECT_EX, offsetof(StandInFrame, code), Py_READONLY, nullptr},
    {"f_globals", Py_T_OBJECT_EX, offsetof(StandInFrame, globals), Py_READONLY, nullptr},
    {"f_lineno", Py_T_OBJECT_EX, offsetof(StandInFrame, lineno), Py_READONLY, nullptr},
    {"f_locals", Py_T_OBJECT_EX, offsetof(StandInFrame, locals), Py_READONLY, nullptr},
    {"f_lasti", Py_T_INT, offsetof(StandInFrame, lasti), Py_READONLY, nullptr},
    {"f_builtins", Py_T_OBJECT_EX, offsetof(StandInFrame, builtins), Py_READONLY, nullptr},
    // Bool members, as the host's f_trace_lines is: they take bools only. The
    // host's f_trace_opcodes takes bools only too, and crashes on `del`; here
    // `del` is refused, as for f_trace_lines.
    {"f_trace_lines", Py_T_BOOL, offsetof(StandInFrame, trace_lines), 0, nullptr},
    {"f_trace_opcodes", Py_T_BOOL, offsetof(StandInFrame, trace_opcodes), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef stand_in_frame_getset[] = {
    {"f_back", stand_in_frame_back, nullptr, nullptr, nullptr},
    {"f_trace", stand_in_frame_get_trace, stand_in_frame_set_trace, nullptr, nullptr},
    {"__class__", stand_in_frame_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef stand_in_frame_methods[] = {
    {"clear", stand_in_frame_clear_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stand_in_frame_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stand_in_frame_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stand_in_frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stand_in_frame_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(stand_in_frame_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(stand_in_frame_getattro)},
    {Py_tp_members, stand_in_frame_members},
    {Py_tp_getset, stand_in_frame_getset},
    {Py_tp_methods, stand_in_frame_methods},
    {0, nullptr},
};

PyType_Spec stand_in_frame_spec = {
    "zunt_core.coroutine_frame",
    sizeof(StandInFrame),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    stand_in_frame_slots,
};

// f_builtins of a frame of `function`: the builtins it runs with (its
// __builtins__). For a callable without them, what the host takes for a
// function made with `globals`: their __builtins__ (a module's dict when it is
// a module), else the builtins of the code running now.
nb::object builtins_of(nb::handle function, nb::handle globals) {
    nb::object builtins = attr_or_missing(function, "__builtins__");
    if (builtins.is_valid()) return builtins;
    if (PyDict_Check(globals.ptr())) {
        nb::str key("__builtins__");
        PyObject* found = PyDict_GetItemWithError(globals.ptr(), key.ptr());  // borrowed
        if (found != nullptr) return nb::borrow(PyModule_Check(found) ? PyModule_GetDict(found) : found);
        if (PyErr_Occurred()) throw_current();
    }
    return nb::borrow(PyEval_GetBuiltins());
}

nb::object make_stand_in_frame(nb::handle code, nb::handle globals, nb::handle builtins) {
    nb::object lineno = get_attr(code, nb::str("co_firstlineno"));
    const int lasti = not_started_lasti(code);
    nb::object locals = nb::dict();
    nb::object obj = new_instance(stand_in_frame_type);
    StandInFrame* f = as_stand_in(obj.ptr());
    f->code = Py_NewRef(code.ptr());
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = Py_NewRef(builtins.ptr());
    f->lineno = lineno.release().ptr();
    f->locals = locals.release().ptr();
    f->trace = nullptr;
    f->coroutine = nullptr;
    f->lasti = lasti;
    f->trace_lines = 1;
    f->trace_opcodes = 0;
    return obj;
}

}  // namespace

PyTypeObject* make_stand_in_frame_type() {
    PyObject* tp = PyType_FromSpec(&stand_in_frame_spec);
    if (tp == nullptr) throw_current();
    stand_in_frame_type = reinterpret_cast<PyTypeObject*>(tp);
    return stand_in_frame_type;
}

nb::object code_of(const CoroutineObject* c) {
    if (c->wrapped == nullptr) return nb::none();
    nb::object code = attr_or_missing(c->wrapped, "__code__");
    return code.is_valid() ? code : nb::none();
}

nb::object stand_in_frame(CoroutineObject* c) {
    if (c->stand_in != nullptr) return nb::borrow(c->stand_in);
    nb::object code = code_of(c);
    if (code.is_none()) return code;
    nb::object globals = attr_or_missing(c->wrapped, "__globals__");
    if (!globals.is_valid()) globals = nb::dict();
    nb::object frame = make_stand_in_frame(code, globals, builtins_of(c->wrapped, globals));
    // The look-ups above run code, which may have asked for it meanwhile.
    if (c->stand_in != nullptr) return nb::borrow(c->stand_in);
    if (!ended(c)) {
        c->stand_in = Py_NewRef(frame.ptr());
        as_stand_in(frame.ptr())->coroutine = c;
    }
    return frame;
}

void drop_stand_in(CoroutineObject* c) {
    if (c->stand_in == nullptr) return;
    as_stand_in(c->stand_in)->coroutine = nullptr;
    Py_CLEAR(c->stand_in);
}

}  // namespace zunt::rt::coro
