// The coroutine object of coroutine.hpp, and what its parts share: the type
// and its slots (coroutine_type.cpp), the frame it shows before it has one of
// the host's (stand_in_frame.cpp), reading the host's frames
// (host_frames.cpp), the await protocol (await_protocol.cpp), and the driver
// that steps awaited objects, with the trampoline of deep chains
// (deep_chains.cpp).
#pragma once

#include "runtime/coroutine.hpp"

#include <vector>

namespace zunt::rt::coro {

// Where a coroutine is in its life. Past a few dozen levels of a chain of
// them, a driver further up runs the awaited object of a deeper one in its
// place (deep_chains.cpp); the phases between `started` and `finished` are
// that one's.
enum class Phase : unsigned char {
    created,    // made; its body has not run
    started,    // its body runs, or waits on `awaiting`
    requested,  // it yielded itself up, asking a driver above to run its new awaited object
    held,       // a driver runs its awaited object in its place (it is in that driver's `held`)
    refused,    // the chain was too deep for that: its awaited object fails with RecursionError at its next send
    returned,   // a driver ran it to its end: `outcome` is its result, for its awaiter's next send
    raised,     // the same, `outcome` being the error it ended with
    finished,   // closed, or its outcome went to its awaiter
};

struct CoroutineObject {
    PyObject ob_base;
    // Null once the coroutine has ended and the stretch of work that ended
    // it is over (it can still leave() until then).
    AsyncBody* body;
    PyObject* awaiting;  // iterator of the awaited object, from its first step until it ends
    PyObject* qualname;
    PyObject* wrapped;   // the function whose coroutine it stands for, or null
    PyObject* stand_in;  // the frame it shows while it has none to borrow, once asked for
    PyObject* origin;    // cr_origin, or null
    PyObject* weakreflist;
    PyObject* outcome;   // returned: its result; raised: its error
    // An error to throw in at its next step in place of what that step sends:
    // one that its body's enter() raised, or one that a driver throws into
    // the host coroutine that awaits it (await_protocol.cpp). Owned, or null.
    PyObject* pending;

    // Deep chains (deep_chains.cpp). The coroutines whose awaited objects it
    // runs in their place, innermost last (owned references); null until it
    // holds one.
    std::vector<CoroutineObject*>* held;
    // While it sends to an awaited object (its own or a held one's): the
    // driver it runs under on this thread (borrowed: the chain of drivers
    // owns a reference to each), the iterator it sends to, and how many
    // drivers the chain has down to it.
    CoroutineObject* outer_driver;
    PyObject* driving;
    int depth;
    // The coroutine whose request it passed up the chain, from then until it
    // runs again (owned): while a driver runs that one's awaited object, it
    // runs too, as the host's coroutine of a level between does.
    CoroutineObject* relayed_for;
    // Requested or held: the exception being handled up the chain when it
    // asked (owned), or null; once held, only one that the frames between it
    // and its driver handled then (null when it is the one the driver's
    // callers handle). How many frames ran when it asked; once held, how
    // many frames of the chain above its awaited object its driver took off
    // the stack.
    PyObject* handled;
    Py_ssize_t frames_when_asked;
    Py_ssize_t frames_off_stack;

    Phase phase;
    bool running;     // a stretch of its own runs it (held, it runs by its phase: is_running)
    bool entered;     // its body's enter() returned for the stretch now running
    // The host's `await` (its am_await slot) or a generator-based
    // coroutine's `yield from` took it as its own iterator, which they step
    // with next(); __await__() answers an iterator of its own instead.
    bool handed_out;
};

inline CoroutineObject* as_coroutine(PyObject* obj) { return reinterpret_cast<CoroutineObject*>(obj); }
inline PyObject* as_object(CoroutineObject* c) { return reinterpret_cast<PyObject*>(c); }

// The types of the toolkit and of the host that the parts look for, set once
// by init_coroutine_type. The host's are static types that live as long as
// the process.
extern PyTypeObject* coroutine_type;
extern PyTypeObject* await_iterator_type;  // what __await__() answers (await_protocol.cpp)
extern PyTypeObject* host_coroutine_type;  // types.CoroutineType
extern PyTypeObject* host_generator_type;  // types.GeneratorType
extern PyTypeObject* host_frame_type;      // types.FrameType

// Py_Version from which the host's frames and coroutines answer as 3.13's.
constexpr unsigned long python_3_13 = 0x030D0000;

// The host's code flags of a coroutine and of a generator that
// types.coroutine made awaitable.
constexpr long co_coroutine = 0x80;
constexpr long co_iterable_coroutine = 0x100;

// --- The coroutine (coroutine_type.cpp) ---

// Whether it runs: in a stretch of its own, or, for as long as a driver
// holds it, held or between that driver and the coroutine it holds (it
// passed that one's request up), between the driver's steps too: the driver
// owns them then, and they refuse anyone else.
bool is_running(const CoroutineObject* c);
// It has ended (closed, or run to its end): what it was is gone.
inline bool ended(const CoroutineObject* c) { return c->phase >= Phase::returned; }
// Suspended at an await and not running: what the host's cr_suspended
// answers, and when it refuses a second awaiter.
bool waits(const CoroutineObject* c);
// Ends it: `phase` is returned, raised or finished; what it awaited and its
// stand-in frame go. The body stays until the stretch that ended it is over.
void end(CoroutineObject* c, Phase phase);
// Releases the body of a coroutine that has ended, once no stretch runs it.
void release_body(CoroutineObject* c);
// Its body's enter() for the stretch now running, once; an error it raises
// waits in `pending` for the coroutine's next step.
void enter_body(CoroutineObject* c);
// Its body's leave(), after an enter() that returned.
void leave_body(CoroutineObject* c);
// An error to throw in at its next step (a new reference, taken over). One
// already waiting becomes its __context__, as for an error raised while
// another is handled.
void add_pending(CoroutineObject* c, PyObject* error);
struct Input;
// The error waiting for its next step (a new reference), or null.
PyObject* take_pending(CoroutineObject* c);
// The same, for a step that sends `in` and that the error takes the place
// of: when that step throws, what it throws (or the error that the throw's
// arguments make) becomes the error's __context__, so that it is not lost.
PyObject* take_pending(CoroutineObject* c, const Input& in);
// The host's finalisation of a coroutine (dropped: it is being freed), for
// clear() of its stand-in frame too.
void finalize(PyObject* self, bool dropped);
// send(value) to it, the step of its awaiter's await (no check of who sends).
PySendResult send_to(CoroutineObject* c, PyObject* value, PyObject** out);
PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* close_method(PyObject* self, PyObject*);
// What `await` takes from it (its am_await slot): itself, refused while it
// waits for another awaiter.
PyObject* await_slot(PyObject* self);
// What send() and next() answer for a send result: the yielded value, or
// null with StopIteration(result) or the error set.
PyObject* as_method_result(PySendResult r, PyObject* out);

// --- The stand-in frame (stand_in_frame.cpp) ---

PyTypeObject* make_stand_in_frame_type();
// cr_frame before it has a frame of the host's to show: made when first
// asked for and kept until the coroutine ends; None when the wrapped
// function has no code object.
nb::object stand_in_frame(CoroutineObject* c);
// Lets the stand-in frame go, which from then on stands for a coroutine that
// has ended.
void drop_stand_in(CoroutineObject* c);
// cr_code: the code object of the wrapped function, or None.
nb::object code_of(const CoroutineObject* c);

// --- The host's frames (host_frames.cpp) ---

// Reads the host's opcode numbers once.
void init_host_frames();
// Whether `frame` executes a SEND: it awaits (or `yield from`s) something
// and hands up what that yields.
bool at_send(PyObject* frame);
// Whether the innermost running frame executes a SEND, or a
// GET_YIELD_FROM_ITER (then `code_flags` holds its code's flags).
bool running_frame_sends();
bool running_frame_gets_yield_from_iter(long* code_flags);
// Whether what the code now running yields goes up unchanged, frame after
// frame each at a SEND, to `target` (a frame; checked up to a few frames).
bool yields_reach_frame(PyObject* target);
// The frame that runs the host coroutine or generator `it` (new
// reference), or null.
PyObject* frame_of(PyObject* it);
// How many frames run on this thread now.
Py_ssize_t running_frames();
// f_lasti of the frame of a coroutine of `code` that has not started.
int not_started_lasti(nb::handle code);
// cr_origin for a coroutine made now, or unset when origin tracking is off.
nb::object origin_here();

// --- The await protocol (await_protocol.cpp) ---

void init_await_protocol();
PyTypeObject* make_await_iterator_type();
// __await__(): an iterator over the coroutine (the coroutine is not handed out).
PyObject* await_method(PyObject* self, PyObject*);
// iter = the awaitable's iterator, as the host's `await` gets it (new
// reference), or null with the error set.
PyObject* awaitable_iterator(PyObject* awaitable);
// What a step sends into an awaited object: a value, or the arguments of a
// throw (one exception, or the host's older form that the awaited object
// checks itself).
struct Input {
    PyObject* value = Py_None;
    PyObject* const* thrown = nullptr;
    Py_ssize_t thrown_count = 0;

    static Input throwing(PyObject* const* error) { return Input{Py_None, error, 1}; }
};
// throw(*in.thrown) into the awaited iterator `it`, as the host's throw()
// passes it to what its frame awaits.
PySendResult throw_into(PyObject* it, const Input& in, PyObject** result);
// The exception that throw(*in.thrown) raises, as the host builds it (new
// reference), or null with the error that the arguments make.
PyObject* make_thrown(const Input& in);
// Closes an iterator as the host closes what a frame awaits: through its
// close(), when it has one. Answers the error that raised (a new
// reference), or null.
PyObject* close_iterator(PyObject* it);

// --- Driving awaited objects, and deep chains (deep_chains.cpp) ---

// Starts the body of a coroutine in a stretch of its own, and goes on as
// run() does. Answers as run().
PySendResult start(CoroutineObject* c, PyObject** out);
// Steps what `c` awaits (or the innermost coroutine it holds awaits) with
// `in` in a stretch of c's, and goes on until something yields a value for
// c's caller (NEXT) or c ends (RETURN, or ERROR with the error set).
PySendResult run(CoroutineObject* c, Input in, PyObject** out);
// Resumes the body with an error raised at its await (the error pending)
// and goes on as run() does.
PySendResult resume_with_error(CoroutineObject* c, PyObject** out);
bool holds(const CoroutineObject* c);
// Lets the innermost held coroutine go; the next one inward is entered.
void pop_held(CoroutineObject* c);
// The outcome of a coroutine that a driver ran to its end, for its awaiter.
PySendResult hand_over(CoroutineObject* c, PyObject** out);
// Whether `c` counts as running because it passed up the request of a
// coroutine that a driver holds.
bool relays_for_running(const CoroutineObject* c);

}  // namespace zunt::rt::coro
