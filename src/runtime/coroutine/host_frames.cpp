// Reading the host's frames and code: which instruction a frame executes,
// how the running frames link, where a coroutine was made. What the
// coroutine asks of the host's stack: whether a host frame drives it as its
// awaiter does, and how deep the stack runs.
#include "runtime/coroutine/object.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

namespace zunt::rt::coro {

namespace {

// The host's opcodes, or -1 where it has none: SEND (the step of `await` and
// `yield from`), the cache entries that follow some instructions,
// GET_YIELD_FROM_ITER (what `yield from` delegates to), RETURN_GENERATOR
// (the instruction that makes a coroutine).
long send_opcode = -1;
long cache_opcode = -1;
long get_yield_from_iter_opcode = -1;
long return_generator_opcode = -1;

// sys.get_coroutine_origin_tracking_depth, a built-in function of the host's
// sys module, taken once: it reads the thread's setting, which the host's
// own coroutines read directly.
PyObject* tracking_depth_function = nullptr;

// How many frames between a coroutine and its driver's awaited object are
// checked to hand what they yield straight up.
constexpr int frames_to_check = 16;

// The opcode that `frame` executes, the cache entries after an instruction
// counted as that instruction; `code_flags` gets its code's flags when
// given. -1 when it cannot be read (the error cleared).
long executing_opcode(PyObject* frame, long* code_flags = nullptr) {
    long op = -1;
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
            op = static_cast<unsigned char>(units[offset]);
        }
    }
    if (op >= 0 && code_flags != nullptr) {
        PyObject* flags = PyObject_GetAttrString(code, "co_flags");
        *code_flags = flags != nullptr ? PyLong_AsLong(flags) : 0;
        Py_XDECREF(flags);
    }
    Py_XDECREF(bytecode);
    Py_XDECREF(code);
    Py_XDECREF(lasti);
    if (PyErr_Occurred()) PyErr_Clear();
    return op;
}

// The frame under `frame` (f_back), or null; `frame` is released.
PyObject* frame_back(PyObject* frame) {
    PyObject* back = PyObject_GetAttrString(frame, "f_back");
    Py_DECREF(frame);
    if (back == nullptr) PyErr_Clear();
    if (back == Py_None) Py_CLEAR(back);
    return back;
}

PyObject* running_frame() { return reinterpret_cast<PyObject*>(PyEval_GetFrame()); }  // borrowed, or null

long opcode_of(nb::handle opmap, const char* name) { return nb::cast<long>(opmap.attr("get")(name, -1)); }

}  // namespace

void init_host_frames() {
    nb::object opmap = nb::module_::import_("opcode").attr("opmap");
    send_opcode = opcode_of(opmap, "SEND");
    cache_opcode = opcode_of(opmap, "CACHE");
    get_yield_from_iter_opcode = opcode_of(opmap, "GET_YIELD_FROM_ITER");
    return_generator_opcode = opcode_of(opmap, "RETURN_GENERATOR");
    tracking_depth_function =
        nb::object(nb::module_::import_("sys").attr("get_coroutine_origin_tracking_depth")).release().ptr();
}

bool at_send(PyObject* frame) { return send_opcode >= 0 && executing_opcode(frame) == send_opcode; }

bool running_frame_sends() {
    PyObject* frame = running_frame();
    return frame != nullptr && at_send(frame);
}

bool running_frame_gets_yield_from_iter(long* code_flags) {
    PyObject* frame = running_frame();
    return frame != nullptr && get_yield_from_iter_opcode >= 0 &&
           executing_opcode(frame, code_flags) == get_yield_from_iter_opcode;
}

PyObject* frame_of(PyObject* it) {
    const char* name = Py_TYPE(it) == host_coroutine_type   ? "cr_frame"
                       : Py_TYPE(it) == host_generator_type ? "gi_frame"
                                                            : nullptr;
    if (name == nullptr) return nullptr;
    PyObject* frame = PyObject_GetAttrString(it, name);
    if (frame == nullptr) PyErr_Clear();
    if (frame == Py_None) Py_CLEAR(frame);
    return frame;
}

bool yields_reach_frame(PyObject* target) {
    if (send_opcode < 0) return false;
    PyObject* frame = Py_XNewRef(running_frame());
    bool reached = false;
    for (int n = 0; frame != nullptr && n < frames_to_check && at_send(frame); ++n) {
        if (frame == target) {
            reached = true;
            break;
        }
        frame = frame_back(frame);
    }
    Py_XDECREF(frame);
    return reached;
}

Py_ssize_t running_frames() {
    PyObject* frame = Py_XNewRef(running_frame());
    Py_ssize_t n = 0;
    for (; frame != nullptr; ++n) frame = frame_back(frame);
    return n;
}

// As the host answers it: the offset of the code's RETURN_GENERATOR, the
// instruction that made the coroutine (after the prologue that copies free
// variables and makes cells); from 3.13 on, that of the instruction after
// it, where the coroutine resumes. -1, the host's "no instruction run", for
// code that makes no coroutine.
int not_started_lasti(nb::handle code) {
    nb::object bytecode = get_attr(code, nb::str("co_code"));
    char* units = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytecode.ptr(), &units, &size) != 0) throw_current();
    for (Py_ssize_t offset = 0; offset + 1 < size; offset += 2) {
        if (static_cast<unsigned char>(units[offset]) == return_generator_opcode) {
            return static_cast<int>(Py_Version >= python_3_13 ? offset + 2 : offset);
        }
    }
    return -1;
}

// As the host's coroutines keep it from when they are made: unset (None)
// unless origin tracking is on at that moment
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
    PyObject* newest = running_frame();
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

}  // namespace zunt::rt::coro
