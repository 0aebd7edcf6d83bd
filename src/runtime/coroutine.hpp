// A coroutine object driven by a C++ state machine. It does nothing until
// first sent to, then delegates to each object it awaits the way `yield from`
// does: values those objects yield pass out to the event loop, what is sent or
// thrown in (cancellation) passes down to them, and their result resumes the
// state machine. It awaits as the host's `await` does (an awaitable's
// iterator from the __await__ of its type, refused when that is no iterator
// or a coroutine), and is awaited as the host's coroutine is: by `await`,
// by `yield from` in a generator-based coroutine, through the iterator its
// __await__() answers; it is no iterator to anything else (next(), iter()),
// and refuses a second awaiter while it waits. A chain of them awaiting one
// another holds as deep as a chain of the host's coroutines: past a few dozen
// levels, the outermost runs the awaited objects of the deeper ones in their
// place (coroutine/deep_chains.cpp), and the recursion limit counts the
// levels so run. Like the host's coroutines, one that is closed or dropped
// while it waits closes the awaited object and lets the body end what it
// holds open. It answers the host's questions about a coroutine (cr_running,
// cr_suspended, cr_frame, cr_await, cr_code, cr_origin) and takes weak
// references. The parts of it live in coroutine/, one file per concern.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace zunt::rt {

namespace nb = nanobind;

struct Step {
    bool done = false;
    nb::object value;  // the awaitable to wait on, or the result when done

    static Step await(nb::object awaitable) { return Step{false, std::move(awaitable)}; }
    static Step finish(nb::object result = nb::none()) { return Step{true, std::move(result)}; }
};

class AsyncBody {
public:
    virtual ~AsyncBody() = default;
    // First called with None, then with the result of each awaited object.
    virtual Step resume(nb::handle value) = 0;
    // Called when an awaited object raised. The default lets the error out.
    virtual Step resume_error(nb::python_error& error);
    // enter() runs before every stretch of work that the coroutine does for
    // its caller once its body is about to start (each send, throw and close,
    // the awaited objects' own steps included), and leave() after it, also
    // when the stretch raised. While a driver further up a deep chain runs
    // the body's awaited object in its place, the body enters and leaves the
    // driver's stretches instead. A body that keeps context-local state
    // current only while it runs (and not while it waits, when other tasks
    // run) sets it up here.
    // enter() may raise. The body is then not entered for that stretch, and
    // the error is thrown in where the stretch resumes the coroutine, as
    // throw() throws it: before the body starts, the coroutine ends with it
    // without running; while it waits, its awaited object gets it (and the
    // body, through resume_error, unless that object handles it); a close()
    // closes the coroutine all the same and then raises it, unless closing
    // raised an error of its own. When the stretch throws an error in itself
    // (a throw(), or the error of the enter() of a driver that runs the
    // body's awaited object), the error of enter() goes in its place, with
    // the thrown error as its __context__, as an error raised while another
    // is handled.
    // leave() follows every enter() that returned, and only those. It may
    // not raise: an error it lets out is reported as unraisable.
    virtual void enter();
    virtual void leave();
    // Called when the coroutine is closed (or dropped) while it waits on an
    // awaited object, after that object was closed without an error: the
    // body ends what it holds open, like a `finally` that GeneratorExit
    // reaches. It cannot await any more. An error it throws comes out of
    // close(). When closing the awaited object raised, the body gets that
    // error through resume_error instead, as a frame closed at an await gets
    // it; a step that awaits again then makes close() raise the host's
    // RuntimeError("coroutine ignored GeneratorExit").
    virtual void close();
    // Reports the Python objects the body holds, for the cycle collector.
    virtual int traverse(visitproc visit, void* arg);
};

// Made for no function of the host's, the coroutine has no frame or code
// object to show: cr_frame and cr_code are None, cr_await is what it waits on.
nb::object make_coroutine(std::unique_ptr<AsyncBody> body, const char* qualname);
// The same, with the qualified name as a str (made once by the caller).
nb::object make_coroutine(std::unique_ptr<AsyncBody> body, nb::handle qualname);

// A coroutine that stands for the coroutine of the function `wrapped`: its
// body calls `wrapped` once and awaits what it returns (a wrapper that adds
// work around the call). Introspection sees through it to that coroutine, so
// that the host's stack walks (asyncio's Task.get_stack, inspect) find the
// frames they would find without the wrapper: cr_code is the code object of
// `wrapped`, cr_frame and cr_await are those of the awaited coroutine (or
// generator) while there is one. Before the call, and while the body does its
// own work around it, cr_frame is a stand-in for a frame of that code that
// has not started (f_code, f_lineno at its first line, f_lasti, f_globals,
// f_builtins, empty f_locals, no f_back, f_trace and its switches), which
// inspect takes for a frame (inspect.getframeinfo answers for it what it
// answers for the frame of the coroutine of `wrapped` not started). Its
// clear() does what the host's frame of a coroutine does: before the
// coroutine starts, it warns that the coroutine was never awaited and leaves
// it as it was.
nb::object make_coroutine(std::unique_ptr<AsyncBody> body, nb::handle qualname, nb::handle wrapped);

// Creates the coroutine type once per process and registers it with
// collections.abc.Coroutine.
void init_coroutine_type();

}  // namespace zunt::rt
