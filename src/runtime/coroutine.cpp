#include "runtime/coroutine.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace zunt::rt {

namespace {

enum class State { created, suspended, finished };

// Where a coroutine stands with the driver that runs its awaited object in
// its place (see "Deep chains" below).
enum class Handoff : unsigned char {
    none,       // it runs its awaited object itself, if any
    requested,  // it asked the drivers above it to run its new awaited object
    held,       // a driver runs its awaited object (it is in that driver's `held`)
    refused,    // that driver found the chain too deep: its awaited object fails with RecursionError
    returned,   // a driver ran it to its end: `outcome` goes to its awaiter
};

struct CoroutineObject {
    PyObject ob_base;
    AsyncBody* body;
    PyObject* awaiting;  // iterator of the awaited object, from its first step until it ends
    PyObject* qualname;
    PyObject* wrapped;   // the function whose coroutine it stands for, or null
    PyObject* stand_in;  // the frame it shows while it has none to borrow, once asked for
    PyObject* origin;    // cr_origin, or null
    PyObject* weakreflist;
    PyObject* outcome;   // returned: its result, or its error when `failed`
    // The coroutines whose awaited objects it runs in their place, innermost
    // last (owned references); null until it holds one.
    std::vector<CoroutineObject*>* held;
    // While it sends to an awaited object (its own or a held one's): the
    // driver it runs under on this thread (borrowed: the chain of drivers
    // owns a reference to each), the iterator it sends to, and how many
    // drivers the chain has down to it.
    CoroutineObject* outer_driver;
    PyObject* driving;
    int depth;
    // requested: the frames running when it asked; held: the frames of the
    // chain above its awaited object that the driver took off the stack.
    Py_ssize_t frames;
    State state;
    Handoff handoff;
    bool running;
    bool entered;  // held: its body's enter() ran for the driver's stretch
    bool failed;
};

PyTypeObject* coroutine_type = nullptr;

// A name read at every start of a coroutine, made once (immortal_name).
PyObject* cr_await_name = nullptr;
// sys.get_coroutine_origin_tracking_depth, a built-in function of the host's
// sys module, taken once: it reads the thread's setting, which the host's
// own coroutines read directly.
PyObject* tracking_depth_function = nullptr;
// The host's own coroutine type (types.CoroutineType), a static type of the
// host that lives as long as the process: awaited directly, as `await` does.
PyTypeObject* host_coroutine_type = nullptr;
// The host's frame type (types.FrameType), also static: the class that a
// stand-in frame answers.
PyTypeObject* host_frame_type = nullptr;

// Py_Version from which the host's frames and coroutines answer as 3.13's.
constexpr unsigned long python_3_13 = 0x030D0000;

CoroutineObject* as_coroutine(PyObject* obj) { return reinterpret_cast<CoroutineObject*>(obj); }

// What a coroutine standing for a function shows as its frame while it has
// none of the host's to show: a frame of the function's code that has not
// started, as far as the host's stack walks and inspect read one (f_code,
// f_lineno at the code's first line, f_lasti, f_globals, f_builtins, empty
// f_locals, no f_back), with the host's f_trace, f_trace_lines,
// f_trace_opcodes and clear(). The stable ABI cannot make a frame of the
// host's, so it answers __class__ with types.FrameType, for inspect.isframe
// and the inspect functions that check it (getframeinfo, getouterframes).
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
    // frame go, once it finishes or is cleared. Like the host's frame, the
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

PyObject* stand_in_frame_clear_method(PyObject* self, PyObject*);  // after the coroutine's finaliser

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

// f_lasti of the frame of a coroutine of `code` that has not started, as the
// host answers it: the offset of the code's RETURN_GENERATOR, the instruction
// that made the coroutine (after the prologue that copies free variables and
// makes cells); from 3.13 on, that of the instruction after it, where the
// coroutine resumes. -1, the host's "no instruction run", for code that makes
// no coroutine. The opcode is the host's number for it.
int not_started_lasti(nb::handle code) {
    nb::object opcode = steal_or_throw(PyImport_ImportModule("opcode"));
    nb::object opmap = get_attr(opcode, nb::str("opmap"));
    nb::object return_generator = steal_or_throw(PyObject_GetItem(opmap.ptr(), nb::str("RETURN_GENERATOR").ptr()));
    const long op = PyLong_AsLong(return_generator.ptr());
    if (op == -1 && PyErr_Occurred()) throw_current();
    nb::object bytecode = get_attr(code, nb::str("co_code"));
    char* units = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytecode.ptr(), &units, &size) != 0) throw_current();
    for (Py_ssize_t offset = 0; offset + 1 < size; offset += 2) {
        if (static_cast<unsigned char>(units[offset]) == op) {
            return static_cast<int>(Py_Version >= python_3_13 ? offset + 2 : offset);
        }
    }
    return -1;
}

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

// cr_origin, as the host's coroutines keep it from when they are made: unset
// (None) unless origin tracking is on at that moment
// (sys.set_coroutine_origin_tracking_depth(n), n > 0), and then (filename,
// line, function name) of each of the n newest frames running, newest first.
// With tracking off it costs one call. The newest frame is the caller's, as
// for the host's: the coroutine has no frame of its own, and a native
// function that makes it runs none either.
nb::object origin_here() {
    nb::object answer = steal_or_throw(PyObject_CallNoArgs(tracking_depth_function));
    const long depth = PyLong_AsLong(answer.ptr());
    if (depth == -1 && PyErr_Occurred()) throw_current();
    if (depth <= 0) return nb::object();
    nb::list frames;
    PyObject* newest = reinterpret_cast<PyObject*>(PyEval_GetFrame());  // borrowed, null when none runs
    nb::object frame = newest != nullptr ? nb::borrow(newest) : nb::none();
    for (long n = 0; n < depth && !frame.is_none(); ++n) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        nb::object code = steal_or_throw(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        frames.append(nb::make_tuple(get_attr(code, nb::str("co_filename")), PyFrame_GetLineNumber(f),
                                     get_attr(code, nb::str("co_name"))));
        frame = get_attr(frame, nb::str("f_back"));
    }
    return nb::tuple(frames);
}

// Lets the stand-in frame go, which from then on stands for a coroutine that
// has ended.
void drop_stand_in(CoroutineObject* c) {
    if (c->stand_in == nullptr) return;
    as_stand_in(c->stand_in)->coroutine = nullptr;
    Py_CLEAR(c->stand_in);
}

// Marks the coroutine finished. The body stays until the stretch of work
// that finished it ends (Stretch below), so that it can still leave().
void finish(CoroutineObject* c) {
    c->state = State::finished;
    Py_CLEAR(c->awaiting);
    drop_stand_in(c);
}

// Suspended at an await and not running: what the host's cr_suspended
// answers, and when it refuses a second awaiter.
bool waits(const CoroutineObject* c) { return c->state == State::suspended && c->awaiting != nullptr && !c->running; }

PyObject* as_object(CoroutineObject* c) { return reinterpret_cast<PyObject*>(c); }

// Runs a hook of the body; an error it lets out is reported as unraisable,
// and an error pending before it stays pending.
void run_hook(CoroutineObject* c, void (AsyncBody::*hook)()) {
    AsyncBody* body = c->body;
    run_unraisable(nb::handle(as_object(c)), [&] { (body->*hook)(); });
}

// Deep chains. A coroutine that awaits another runs it from C: each level of
// a chain of such coroutines costs a native call of the host's eval loop,
// where a chain of the host's own coroutines costs none (the host runs an
// awaited coroutine of its own inline). So that a deep chain holds where the
// host's holds, a coroutine deep in this thread's chain of drivers (see
// Driving) does not run its awaited object itself: it yields itself, and the
// drivers above it hand that up to the outermost one whose caller would not
// pass it on; that driver runs the awaited object in its place, on a stack no
// deeper than its own, and keeps the coroutine in `held` meanwhile (a
// trampoline). When the awaited object ends, the driver resumes the held
// coroutine's body, and once that ends, sends None down the chain of its
// awaiter, where the held coroutine answers with its outcome. Only what
// yields straight through is handed up (frames suspended at an await or
// `yield from`, checked frame by frame): anything else between two
// coroutines keeps them apart. The frames taken off the stack this way still
// count against the host's recursion limit: a chain deeper than the limit
// fails with RecursionError where the next level would have started.

// How deep this thread's chain of drivers gets before a coroutine asks to be
// run further up. Shallow chains keep their native frames, so that the host's
// frames link to their awaiters (f_back) as without the package.
constexpr int handoff_depth = 48;
// How many frames between a coroutine and its driver's awaited object are
// checked to hand what they yield straight up.
constexpr int frames_to_check = 16;

// The host's opcode of SEND (the step of `await` and `yield from`), or -1,
// and of the cache entries that follow some instructions.
long send_opcode = -1;
long cache_opcode = -1;
// types.GeneratorType: its frames delegate as coroutines' do.
PyTypeObject* host_generator_type = nullptr;

// The innermost coroutine of this thread that sends to an awaited object now.
thread_local CoroutineObject* innermost_driver = nullptr;

// For the length of one step that `c` sends (or throws) into the iterator
// `it`: `c` is this thread's innermost driver, one deeper than the driver it
// runs under. The chain owns a reference to each of its drivers. Should
// greenlets of the thread interleave their steps, a driver that ends out of
// turn is unlinked where it stands.
class Driving {
public:
    Driving(CoroutineObject* c, PyObject* it) : c_(c) {
        Py_INCREF(as_object(c));
        c->outer_driver = innermost_driver;
        c->depth = innermost_driver != nullptr ? innermost_driver->depth + 1 : 1;
        c->driving = it;
        innermost_driver = c;
    }

    ~Driving() {
        CoroutineObject* c = c_;
        if (innermost_driver == c) {
            innermost_driver = c->outer_driver;
        } else {
            for (CoroutineObject* d = innermost_driver; d != nullptr; d = d->outer_driver) {
                if (d->outer_driver == c) {
                    d->outer_driver = c->outer_driver;
                    break;
                }
            }
        }
        c->outer_driver = nullptr;
        c->driving = nullptr;
        c->depth = 0;
        Py_DECREF(as_object(c));
    }

    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

private:
    CoroutineObject* c_;
};

// Whether `frame` runs a SEND: it awaits (or `yield from`s) something and
// hands up what that yields.
bool at_send(PyObject* frame) {
    bool sends = false;
    PyObject* lasti = PyObject_GetAttrString(frame, "f_lasti");
    PyObject* code = lasti != nullptr ? PyObject_GetAttrString(frame, "f_code") : nullptr;
    PyObject* bytecode = code != nullptr ? PyObject_GetAttrString(code, "co_code") : nullptr;
    if (bytecode != nullptr && PyBytes_Check(bytecode)) {
        // A frame that runs an awaited coroutine of the host's inline (3.12)
        // shows the cache entry after its SEND: the instruction is the one
        // that entry belongs to.
        Py_ssize_t offset = PyLong_AsSsize_t(lasti);
        const char* units = PyBytes_AsString(bytecode);
        if (offset >= 0 && offset < PyBytes_Size(bytecode)) {
            while (offset >= 2 && static_cast<unsigned char>(units[offset]) == cache_opcode) offset -= 2;
            sends = static_cast<unsigned char>(units[offset]) == send_opcode;
        }
    }
    Py_XDECREF(bytecode);
    Py_XDECREF(code);
    Py_XDECREF(lasti);
    if (PyErr_Occurred()) PyErr_Clear();
    return sends;
}

// The frame that runs the host coroutine or generator `it`, or null.
PyObject* frame_of(PyObject* it) {
    const char* name = Py_TYPE(it) == host_coroutine_type   ? "cr_frame"
                       : Py_TYPE(it) == host_generator_type ? "gi_frame"
                                                            : nullptr;
    if (name == nullptr) return nullptr;
    PyObject* frame = PyObject_GetAttrString(it, name);
    if (frame == nullptr) PyErr_Clear();
    return frame;
}

// The frame under `frame` (f_back), or null; `frame` is released.
PyObject* frame_back(PyObject* frame) {
    PyObject* back = PyObject_GetAttrString(frame, "f_back");
    Py_DECREF(frame);
    if (back == nullptr) PyErr_Clear();
    if (back == Py_None) Py_CLEAR(back);
    return back;
}

// Whether what the code that called the running coroutine gets yielded goes
// up unchanged to `driver`, as the step of its awaited object: that code is
// the awaited object's frame, awaiting, or it awaits through a chain of
// frames that each await the next, down to that frame.
bool yields_reach(CoroutineObject* driver) {
    if (driver == nullptr || driver->driving == nullptr || send_opcode < 0) return false;
    PyObject* target = frame_of(driver->driving);
    if (target == nullptr) return false;
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    Py_XINCREF(frame);
    bool reached = false;
    for (int n = 0; frame != nullptr && n < frames_to_check && at_send(frame); ++n) {
        if (frame == target) {
            reached = true;
            break;
        }
        frame = frame_back(frame);
    }
    Py_XDECREF(frame);
    Py_DECREF(target);
    return reached;
}

// How many frames run on this thread now.
Py_ssize_t running_frames() {
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    Py_XINCREF(frame);
    Py_ssize_t n = 0;
    for (; frame != nullptr; ++n) frame = frame_back(frame);
    return n;
}

bool holds(const CoroutineObject* c) { return c->held != nullptr && !c->held->empty(); }

// A held coroutine's body enters and leaves its driver's stretches as its
// own: the innermost one held is entered while the driver runs.
void enter_held(CoroutineObject* e) {
    if (e->entered) return;
    e->entered = true;
    if (e->body != nullptr) run_hook(e, &AsyncBody::enter);
}

void leave_held(CoroutineObject* e) {
    if (!e->entered) return;
    e->entered = false;
    if (e->body != nullptr) run_hook(e, &AsyncBody::leave);
}

// The body of a coroutine that has finished, released once its last stretch
// is over.
void release_body(CoroutineObject* c) {
    if (c->state != State::finished || c->body == nullptr) return;
    nb::error_scope pending;
    AsyncBody* body = c->body;
    c->body = nullptr;
    delete body;
}

// Lets the innermost held coroutine go; in a stretch, the next one inward
// enters it.
void pop_held(CoroutineObject* c, bool in_stretch) {
    CoroutineObject* e = c->held->back();
    c->held->pop_back();
    leave_held(e);
    e->running = false;
    release_body(e);
    if (in_stretch && holds(c)) enter_held(c->held->back());
    Py_DECREF(as_object(e));
}

// One stretch of work done for the caller (a send, throw or close): marks
// the coroutine and those it holds running, lets a started body enter()
// before and leave() after (and the innermost held one's), and releases the
// body once the coroutine has finished.
class Stretch {
public:
    Stretch(CoroutineObject* c, bool runs_body) : c_(c) {
        c->running = true;
        if (runs_body && c->body != nullptr) {
            entered_ = true;
            run_hook(c, &AsyncBody::enter);
        }
        if (holds(c)) {
            for (CoroutineObject* e : *c->held) e->running = true;
            enter_held(c->held->back());
        }
    }

    ~Stretch() {
        if (c_->held != nullptr) {
            for (auto e = c_->held->rbegin(); e != c_->held->rend(); ++e) {
                leave_held(*e);
                (*e)->running = false;
            }
        }
        if (entered_ && c_->body != nullptr) run_hook(c_, &AsyncBody::leave);
        c_->running = false;
        release_body(c_);
    }

    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

private:
    CoroutineObject* c_;
    bool entered_ = false;
};

// Sets StopIteration(result) as the pending error: the coroutine's return.
PyObject* stop_with(nb::handle result) {
    PyObject* exc = call_one(PyExc_StopIteration, result.ptr());
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

// A generator marked by types.coroutine is awaitable without __await__: the
// host awaits it directly. New reference, or null without an error set.
PyObject* generator_based_coroutine(PyObject* obj) {
    constexpr long iterable_coroutine_flag = 0x100;
    PyObject* code = PyObject_GetAttrString(obj, "gi_code");
    if (code == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* flags = PyObject_GetAttrString(code, "co_flags");
    Py_DECREF(code);
    if (flags == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    long value = PyLong_AsLong(flags);
    Py_DECREF(flags);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    return (value & iterable_coroutine_flag) ? Py_NewRef(obj) : nullptr;
}

// A host coroutine, awaited directly: refused, as the host's `await` refuses
// it, while it waits for another awaiter. New reference, or null with the
// error set.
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

PyObject* coroutine_await(PyObject* self);

// iter = awaitable's iterator, as the host's `await` gets it: a host
// coroutine is iterated directly (without the wrapper its __await__ makes),
// anything else through __await__, a generator marked by types.coroutine as
// it is. New reference, or null with the error set.
PyObject* awaitable_iterator(PyObject* awaitable) {
    if (host_coroutine_type != nullptr && Py_TYPE(awaitable) == host_coroutine_type) {
        return host_coroutine_iterator(awaitable);
    }
    // One of these coroutines, through its slot, as `await` takes it.
    if (Py_TYPE(awaitable) == coroutine_type) return coroutine_await(awaitable);
    PyObject* it = PyObject_CallMethod(awaitable, "__await__", nullptr);
    if (it != nullptr) return it;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        it = generator_based_coroutine(awaitable);
    }
    if (it == nullptr && !PyErr_Occurred()) {
        PyObject* type_name = PyType_GetName(Py_TYPE(awaitable));
        if (type_name != nullptr) {
            PyErr_Format(PyExc_TypeError, "object %U can't be used in 'await' expression", type_name);
            Py_DECREF(type_name);
        }
    }
    return it;
}

// Resumes the body with the outcome of what it awaited: its result (r is
// RETURN, `value` a new reference) or its error (ERROR, the error pending).
// False when the body raised: the coroutine has finished, with the body's
// error set.
bool resume_body(CoroutineObject* c, PySendResult r, PyObject* value, Step& step) {
    try {
        if (r == PYGEN_RETURN) {
            nb::object result = nb::steal(value);
            step = c->body->resume(result);
        } else {
            nb::python_error error;
            step = c->body->resume_error(error);
        }
        return true;
    } catch (...) {
        finish(c);
        translate_exception();
        return false;
    }
}

// Where the body went from a step: it awaits (its object's iterator now in
// `awaiting`), returned (the result in the step), or failed (finished, the
// error set).
enum class Next { awaits, returns, fails };

// Follows the body from `step` on until it awaits an object whose iterator
// it got, or ends.
Next follow(CoroutineObject* c, Step& step) {
    for (;;) {
        if (step.done) return Next::returns;
        PyObject* it = awaitable_iterator(step.value.ptr());
        if (it != nullptr) {
            step.value = nb::object();
            c->awaiting = it;
            return Next::awaits;
        }
        if (!resume_body(c, PYGEN_ERROR, nullptr, step)) return Next::fails;
    }
}

// Resumes the body with the outcome of what it awaited, then follows it.
Next resume(CoroutineObject* c, PySendResult r, PyObject* value, Step& step) {
    return resume_body(c, r, value, step) ? follow(c, step) : Next::fails;
}

// Closes an iterator as the host closes what a frame awaits: through its
// close(), when it has one. Answers the error that raised (a new reference),
// or null.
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

// The exception that throw(typ[, val[, tb]]) raises, as the host builds it
// (new reference), or null with the error that the arguments make.
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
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

// What a step sends into an awaited object: a value, or the arguments of a
// throw (one exception, or the host's older form that the awaited object
// checks itself).
struct Input {
    PyObject* value = Py_None;
    PyObject* const* thrown = nullptr;
    Py_ssize_t thrown_count = 0;
};

// Whether `it` is a coroutine or generator of the host's, whose throw() the
// host's own throw() reaches without a call.
bool host_delegate(PyObject* it) {
    return Py_TYPE(it) == host_coroutine_type || Py_TYPE(it) == host_generator_type;
}

// throw(*args) into the awaited iterator `it`, as the host's throw() passes
// it to what its frame awaits: GeneratorExit closes that object and is raised
// at the await (or the error of its close is); a coroutine or generator of
// the host's gets the error the arguments make (arguments that make none
// raise their error at the await, and leave it as it is); anything else gets
// the arguments as they are, to check them itself; an object without throw()
// lets the error be raised at the await.
PySendResult throw_into(PyObject* it, const Input& in, PyObject** result) {
    PyObject* typ = in.thrown[0];
    PyObject* val = in.thrown_count > 1 ? in.thrown[1] : nullptr;
    PyObject* tb = in.thrown_count > 2 ? in.thrown[2] : nullptr;
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        PyObject* error = close_iterator(it);
        if (error == nullptr) {
            error = make_thrown(typ, val, tb);
            if (error == nullptr) return PYGEN_ERROR;
        }
        PyErr_SetRaisedException(error);
        return PYGEN_ERROR;
    }
    PyObject* thrower = PyObject_GetAttrString(it, "throw");
    if (thrower == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        PyObject* exc = make_thrown(typ, val, tb);
        if (exc != nullptr) PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    nb::object bound = nb::steal(thrower);
    PyObject* r = nullptr;
    if (in.thrown_count == 1 || host_delegate(it)) {
        PyObject* exc = make_thrown(typ, val, tb);
        if (exc == nullptr) return PYGEN_ERROR;
        r = call_one(thrower, exc);
        Py_DECREF(exc);
    } else {
        r = PyObject_Vectorcall(thrower, in.thrown, static_cast<size_t>(in.thrown_count), nullptr);
    }
    if (r != nullptr) {
        *result = r;
        return PYGEN_NEXT;
    }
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

// One step of the awaited iterator `it`, which `driver` runs.
PySendResult step_of(CoroutineObject* driver, PyObject* it, const Input& in, PyObject** result) {
    *result = nullptr;
    Driving driving(driver, it);
    if (in.thrown == nullptr) return PyIter_Send(it, in.value, result);
    return throw_into(it, in, result);
}

// Whether `obj`, yielded up to a driver, is a coroutine asking for its
// awaited object to be run in its place.
bool asks(PyObject* obj) {
    return Py_TYPE(obj) == coroutine_type && as_coroutine(obj)->handoff == Handoff::requested;
}

// Whether the coroutine, about to start its new awaited object in a stretch
// of its own, asks the drivers above it to run that object instead: when it
// runs deep in this thread's chain, under a driver that its yield reaches.
bool asks_to_be_driven(CoroutineObject* c) {
    CoroutineObject* driver = innermost_driver;
    if (driver == nullptr || driver->depth < handoff_depth || holds(c) || !yields_reach(driver)) return false;
    c->frames = running_frames();
    c->handoff = Handoff::requested;
    return true;
}

// The driver `c` takes the coroutine `e` that asked, yielded up from the
// chain above the awaited object it runs now, and runs e's awaited object
// from then on; or, when the frames of that chain, which leave the stack,
// would take the chain past the recursion limit, refuses.
void take(CoroutineObject* c, CoroutineObject* e) {
    const Py_ssize_t under = running_frames();
    const Py_ssize_t off_stack_under = holds(c) ? c->held->back()->frames : 0;
    const Py_ssize_t off_stack = off_stack_under + (e->frames > under ? e->frames - under : 0);
    e->handoff = Handoff::refused;
    if (off_stack + under + 1 > Py_GetRecursionLimit()) return;
    try {
        if (c->held == nullptr) c->held = new std::vector<CoroutineObject*>();
        c->held->push_back(e);
    } catch (...) {
        return;
    }
    Py_INCREF(as_object(e));
    e->handoff = Handoff::held;
    e->frames = off_stack;
    e->running = true;
    enter_held(e);
}

// The held coroutine `e` has ended (with `result`, or failed with the error
// set): its driver lets it go, keeping the outcome for its awaiter.
void hand_back(CoroutineObject* c, CoroutineObject* e, nb::object result) {
    if (result.is_valid()) {
        finish(e);
        e->outcome = result.release().ptr();
        e->failed = false;
    } else {
        e->outcome = PyErr_GetRaisedException();
        e->failed = true;
    }
    e->handoff = Handoff::returned;
    pop_held(c, true);
}

// A coroutine that a driver ran to its end, sent to by its awaiter: its
// outcome.
PySendResult hand_over(CoroutineObject* c, PyObject** out) {
    c->handoff = Handoff::none;
    PyObject* outcome = c->outcome;
    c->outcome = nullptr;
    if (c->failed) {
        c->failed = false;
        PyErr_SetRaisedException(outcome);
        return PYGEN_ERROR;
    }
    *out = outcome != nullptr ? outcome : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Drops the held coroutines that have ended otherwise (closed from outside).
void drop_ended(CoroutineObject* c) {
    while (holds(c) && c->held->back()->handoff != Handoff::held) pop_held(c, true);
}

// The work of one send or throw, in a stretch of `c`, which awaits: steps
// the awaited object of `c` (or of the innermost coroutine it holds) with
// `in`, and goes on with what comes of it: resumes bodies, starts the objects
// they await next, takes coroutines that ask from the chain above, and hands
// held ones their outcome. Ends when the awaited object yields a value for
// c's caller (NEXT), or `c` finishes (RETURN, or ERROR with the error set).
PySendResult run(CoroutineObject* c, Input in, PyObject** out) {
    for (;;) {
        drop_ended(c);
        CoroutineObject* e = holds(c) ? c->held->back() : c;
        PyObject* result = nullptr;
        const PySendResult r = step_of(c, e->awaiting, in, &result);
        in = Input();
        if (r == PYGEN_NEXT) {
            if (!asks(result) || (e == c && yields_reach(innermost_driver))) {
                *out = result;  // for c's caller: a value, or a request to hand up
                return PYGEN_NEXT;
            }
            take(c, as_coroutine(result));
            Py_DECREF(result);
            continue;
        }
        Py_CLEAR(e->awaiting);
        Step step;
        const Next next = resume(e, r, result, step);
        if (next == Next::awaits) {
            if (e == c && asks_to_be_driven(c)) {
                *out = Py_NewRef(as_object(c));
                return PYGEN_NEXT;
            }
            continue;
        }
        if (e == c) {
            if (next == Next::fails) return PYGEN_ERROR;
            *out = step.value.release().ptr();
            finish(c);
            return PYGEN_RETURN;
        }
        hand_back(c, e, next == Next::returns ? std::move(step.value) : nb::object());
    }
}

// Goes on from where the body went in a stretch of the coroutine's own.
PySendResult go_on(CoroutineObject* c, Next next, Step& step, PyObject** out) {
    if (next == Next::fails) return PYGEN_ERROR;
    if (next == Next::returns) {
        *out = step.value.release().ptr();
        finish(c);
        return PYGEN_RETURN;
    }
    if (asks_to_be_driven(c)) {
        *out = Py_NewRef(as_object(c));
        return PYGEN_NEXT;
    }
    return run(c, Input(), out);
}

// What send() and next() answer for a send result: the yielded value, or
// null with StopIteration(result) or the error set.
PyObject* as_method_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        nb::object result = nb::steal(out);
        return stop_with(result);
    }
    return nullptr;
}

bool check_not_running(CoroutineObject* c) {
    if (c->running || c->handoff == Handoff::held) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

PySendResult coroutine_send_impl(CoroutineObject* c, PyObject* value, PyObject** out) {
    if (!check_not_running(c)) return PYGEN_ERROR;
    if (c->handoff == Handoff::returned) return hand_over(c, out);
    if (c->state == State::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == State::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    Stretch stretch(c, true);
    Step step;
    if (c->state == State::created) {
        c->state = State::suspended;
        return go_on(c, resume(c, PYGEN_RETURN, Py_NewRef(Py_None), step), step, out);
    }
    const Handoff handoff = c->handoff;
    c->handoff = Handoff::none;
    if (handoff == Handoff::requested) {
        // Its request came back down unanswered: it starts its awaited object.
        return run(c, Input(), out);
    }
    if (handoff == Handoff::refused) {
        // Too deep to start: its awaited object fails at once, never started.
        PyObject* awaited = c->awaiting;
        c->awaiting = nullptr;
        Py_XDECREF(close_iterator(awaited));
        Py_DECREF(awaited);
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return go_on(c, resume(c, PYGEN_ERROR, nullptr, step), step, out);
    }
    Input in;
    in.value = value;
    return run(c, in, out);
}

// The host's own protocol (PyIter_Send, used by its event loop): the result
// comes back without a StopIteration.
PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) {
    *out = nullptr;
    return coroutine_send_impl(as_coroutine(self), value, out);
}

PyObject* coroutine_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = coroutine_send_impl(as_coroutine(self), Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        // Exhausted with None: no StopIteration needed.
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    PySendResult r = coroutine_send_impl(as_coroutine(self), value, &out);
    return as_method_result(r, out);
}

// throw(typ[, val[, tb]]), as the host's coroutine takes it: the older
// form warns; while it waits, the awaited object gets the error (the
// arguments as they are when they make no exception, for that object to
// refuse); before it starts, the error comes straight back and it never
// runs; once it has finished, it cannot be reused.
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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
    if (c->state == State::suspended && c->awaiting != nullptr && c->handoff != Handoff::returned) {
        Input in;
        in.thrown = args;
        in.thrown_count = nargs;
        c->handoff = Handoff::none;
        PyObject* out = nullptr;
        Stretch stretch(c, true);
        PySendResult r = run(c, in, &out);
        return as_method_result(r, out);
    }
    PyObject* exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (exc == nullptr) return nullptr;
    if (c->state == State::finished) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    // Not started: raised where the body would have begun, which never runs.
    Stretch stretch(c, false);
    finish(c);
    PyErr_SetRaisedException(exc);
    return nullptr;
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
    finish(x);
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

PyObject* coroutine_close(PyObject* self, PyObject*) {
    CoroutineObject* c = as_coroutine(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->handoff == Handoff::returned) {
        // Its awaiter is closed after its driver ran it to its end: the
        // error it ended with goes on to that awaiter.
        PyObject* out = nullptr;
        if (hand_over(c, &out) == PYGEN_ERROR) return nullptr;
        Py_XDECREF(out);
        Py_RETURN_NONE;
    }
    c->handoff = Handoff::none;
    if (c->state == State::created) {
        // As the host's: a coroutine closed before it started keeps the frame
        // it showed, which stays the coroutine's while the coroutine lives
        // (its clear() then leaves f_trace).
        Stretch stretch(c, false);
        c->state = State::finished;
        Py_RETURN_NONE;
    }
    if (c->state == State::finished || c->awaiting == nullptr) Py_RETURN_NONE;
    PyObject* error = nullptr;
    {
        Stretch stretch(c, true);
        // Innermost first, as the host closes a chain: each coroutine it
        // holds, whose error goes on to the level that awaits it, then itself.
        while (holds(c)) {
            CoroutineObject* e = c->held->back();
            if (e->handoff == Handoff::held) {
                e->outcome = close_level(e);
                e->failed = e->outcome != nullptr;
                e->handoff = Handoff::returned;
            }
            pop_held(c, true);
        }
        error = close_level(c);
    }
    if (error != nullptr) {
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Whether dropping the coroutine has work to do (coroutine_finalize).
bool needs_finalizing(const CoroutineObject* c) {
    return c->state == State::created || (c->state == State::suspended && c->awaiting != nullptr && !c->running &&
                                          c->handoff != Handoff::returned);
}

// The host's warning for a coroutine never awaited: through
// warnings._warn_unawaited_coroutine, which adds where the coroutine was made
// (cr_origin) and names it as the warning's source (for tracemalloc); when
// that fails otherwise than by the warning itself, that error is reported
// and the plain warning given. Throws the warning when it is an error.
void warn_never_awaited(PyObject* self) {
    bool warned = false;
    PyObject* warnings = PyImport_ImportModule("warnings");
    PyObject* warn = warnings != nullptr ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
    Py_XDECREF(warnings);
    if (warn != nullptr) {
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
        if (c->state == State::created) {
            if (dropped) finish(c);
            warn_never_awaited(self);
            return;
        }
        steal_or_throw(coroutine_close(self, nullptr));
    });
}

// Like the host's coroutines: one dropped without ever being awaited warns
// that it was never awaited; one dropped while it waits is closed first.
void coroutine_finalize(PyObject* self) { finalize(self, true); }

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
    if (c->running) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    if (waits(c) && Py_Version >= python_3_13) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear a suspended frame");
        return nullptr;
    }
    // The warning's handlers and the close run code, which may drop the
    // coroutine's last other reference meanwhile.
    nb::object coroutine = nb::borrow(reinterpret_cast<PyObject*>(c));
    finalize(coroutine.ptr(), false);
    Py_RETURN_NONE;
}

// Like the host's `await`: a coroutine that waits, driven by an awaiter
// already, refuses a second one.
PyObject* coroutine_await(PyObject* self) {
    if (waits(as_coroutine(self))) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// What __await__() answers: as the host's coroutine answers it, an iterator
// over the coroutine (next, send, throw, close), for an awaitable's own
// __await__ to delegate to with `yield from`. `await` itself takes the
// coroutine directly (its am_await slot).
struct AwaitIterator {
    PyObject ob_base;
    PyObject* coroutine;
};

PyTypeObject* await_iterator_type = nullptr;

PyObject* coroutine_of(PyObject* self) { return reinterpret_cast<AwaitIterator*>(self)->coroutine; }

PyObject* await_iterator_next(PyObject* self) { return coroutine_iternext(coroutine_of(self)); }

PySendResult await_iterator_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return coroutine_am_send(coroutine_of(self), value, out);
}

PyObject* await_iterator_send(PyObject* self, PyObject* value) { return coroutine_send(coroutine_of(self), value); }

PyObject* await_iterator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(coroutine_of(self), args, nargs);
}

PyObject* await_iterator_close(PyObject* self, PyObject*) { return coroutine_close(coroutine_of(self), nullptr); }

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

// __await__(), called by name: the iterator above (the slot stays the fast
// way of `await`).
PyObject* coroutine_await_method(PyObject* self, PyObject*) {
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

// cr_code: the code object of the wrapped function, or None.
nb::object code_of(const CoroutineObject* c) {
    if (c->wrapped == nullptr) return nb::none();
    nb::object code = attr_or_missing(c->wrapped, "__code__");
    return code.is_valid() ? code : nb::none();
}

// The coroutine's stand-in frame, made when first asked for and kept until it
// finishes; None when the wrapped function has no code object.
nb::object stand_in_frame(CoroutineObject* c) {
    if (c->stand_in != nullptr) return nb::borrow(c->stand_in);
    nb::object code = code_of(c);
    if (code.is_none()) return code;
    nb::object globals = attr_or_missing(c->wrapped, "__globals__");
    if (!globals.is_valid()) globals = nb::dict();
    nb::object frame = make_stand_in_frame(code, globals, builtins_of(c->wrapped, globals));
    // The look-ups above run code, which may have asked for it meanwhile.
    if (c->stand_in != nullptr) return nb::borrow(c->stand_in);
    if (c->state != State::finished) {
        c->stand_in = Py_NewRef(frame.ptr());
        as_stand_in(frame.ptr())->coroutine = c;
    }
    return frame;
}

// cr_origin: where the coroutine was made, if origin tracking was on then.
PyObject* coroutine_get_origin(PyObject* self, void*) {
    PyObject* origin = as_coroutine(self)->origin;
    return Py_NewRef(origin != nullptr ? origin : Py_None);
}

PyObject* coroutine_get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->running); }

PyObject* coroutine_get_suspended(PyObject* self, void*) { return PyBool_FromLong(waits(as_coroutine(self))); }

PyObject* coroutine_get_code(PyObject* self, void*) {
    return answer([&]() -> nb::object { return code_of(as_coroutine(self)); });
}

// cr_frame: None once finished; a wrapper's is the frame of the coroutine it
// awaits, or the stand-in.
PyObject* coroutine_get_frame(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return answer([&]() -> nb::object {
        if (c->state == State::finished || c->wrapped == nullptr) return nb::none();
        if (c->awaiting != nullptr) {
            nb::object awaited = nb::borrow(c->awaiting);
            nb::object frame = seen_through(awaited, "cr_frame", "gi_frame");
            if (frame.is_valid() && !frame.is_none()) return frame;
        }
        return stand_in_frame(c);
    });
}

// cr_await: what it awaits while it waits, else None; a wrapper's is what
// the coroutine it awaits awaits.
PyObject* coroutine_get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    return answer([&]() -> nb::object {
        if (c->awaiting == nullptr) return nb::none();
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
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coroutine_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coroutine_close), METH_NOARGS, nullptr},
    {"__await__", reinterpret_cast<PyCFunction>(coroutine_await_method), METH_NOARGS | METH_COEXIST, nullptr},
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
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    "zunt_core.coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    coroutine_slots,
};

}  // namespace

Step AsyncBody::resume_error(nb::python_error& error) { throw std::move(error); }

void AsyncBody::enter() {}

void AsyncBody::leave() {}

void AsyncBody::close() {}

int AsyncBody::traverse(visitproc, void*) { return 0; }

void init_coroutine_type() {
    if (coroutine_type != nullptr) return;
    // The host's types first: a stand-in frame needs its class once it exists.
    cr_await_name = immortal_name("cr_await");
    tracking_depth_function =
        nb::object(nb::module_::import_("sys").attr("get_coroutine_origin_tracking_depth")).release().ptr();
    nb::object types = nb::module_::import_("types");
    host_coroutine_type = reinterpret_cast<PyTypeObject*>(types.attr("CoroutineType").ptr());
    host_frame_type = reinterpret_cast<PyTypeObject*>(types.attr("FrameType").ptr());
    host_generator_type = reinterpret_cast<PyTypeObject*>(types.attr("GeneratorType").ptr());
    nb::object opmap = nb::module_::import_("opcode").attr("opmap");
    send_opcode = nb::cast<long>(opmap.attr("get")("SEND", -1));
    cache_opcode = nb::cast<long>(opmap.attr("get")("CACHE", -1));
    PyObject* frame_tp = PyType_FromSpec(&stand_in_frame_spec);
    if (frame_tp == nullptr) throw_current();
    PyObject* iterator_tp = PyType_FromSpec(&await_iterator_spec);
    if (iterator_tp == nullptr) {
        Py_DECREF(frame_tp);
        throw_current();
    }
    PyObject* tp = PyType_FromSpec(&coroutine_spec);
    if (tp == nullptr) {
        Py_DECREF(frame_tp);
        Py_DECREF(iterator_tp);
        throw_current();
    }
    stand_in_frame_type = reinterpret_cast<PyTypeObject*>(frame_tp);
    await_iterator_type = reinterpret_cast<PyTypeObject*>(iterator_tp);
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
    c->qualname = Py_NewRef(qualname.ptr());
    c->body = body.release();
    c->wrapped = wrapped.is_valid() ? Py_NewRef(wrapped.ptr()) : nullptr;
    c->stand_in = nullptr;
    c->origin = origin.is_valid() ? origin.release().ptr() : nullptr;
    c->weakreflist = nullptr;
    c->awaiting = nullptr;
    c->outcome = nullptr;
    c->held = nullptr;
    c->outer_driver = nullptr;
    c->driving = nullptr;
    c->depth = 0;
    c->frames = 0;
    c->state = State::created;
    c->handoff = Handoff::none;
    c->running = false;
    c->entered = false;
    c->failed = false;
    return obj;
}

}  // namespace zunt::rt
