// zunt_core.logger.ner_pii_logger_handler: a logging handler that has an
// outside named-entity-recognition service mask each record's message, for
// the handlers that receive the record after it.
//
// One POST per record, through `requests` as the module binds it at the time
// of the call. The service's answer is untrusted input: it is used only when
// it is complete within one 3-second deadline from the start of the log
// call's exchange and, through the client's own post, when it comes from
// `api_url` itself (redirects are not followed) and stays under a size that no
// sound answer reaches (an application's stand-in for post answers with its
// own object, taken as it is). Whatever goes wrong in the exchange, the
// message goes on unmasked, and nothing reports it.
//
// The exchange runs on a daemon thread of its own, started for it (in a copy
// of the caller's context, so that an instrumented HTTP client records the
// request under the caller's span), and the log call waits for it until the
// deadline: the deadline then holds whatever `requests.post` is bound to and
// whatever the service does, and no socket, hook or class of anyone else is
// touched. Where the host starts no thread (3.12.0 and 3.12.1 once the main
// thread is done, any host once it finalises), the exchange is made on the
// log call's own thread, bounded by the client's time-out of each wait, under
// the name of an exchange's thread.
//
// A handler's exchanges go one at a time: the framework's lock keeps its
// records in line, and an exchange given up at its deadline still holds the
// handler's turn until it ends, so a service that never answers holds at most
// one thread and one connection per handler. No record waits for such an
// exchange: one that comes while it runs, or that waited for the handler's
// lock while it was given up, goes on unmasked at once. Once the process is
// ending (its main thread done, nothing left that the host waits for), an
// exchange given up makes every later record of the handler go on unmasked
// at once until the service answers again (that exchange's answer, late), so
// that daemon threads that still log, or a queue drained at exit, do not
// hold up the exit record after record. Until then records at exit are
// masked as at any other time.
//
// Records that an exchange makes (the HTTP client's debug lines) never make a
// request, however and whenever they reach an NER handler: on the exchange's
// thread, or later through a queue or a buffer, told by the thread name they
// carry. Records that reach it in an exchange, on its thread or in the log
// call that waits for it, also pass the handler's lock: it is the
// framework's own, wrapped so that such threads pass it. Otherwise two
// handlers whose exchanges log through each other would wait for each other.
// The locks of other handlers are theirs: one held by the log call (a
// buffering handler in front of this one) keeps the exchange's debug lines
// waiting until the deadline.
//
// The client's own post, or a session's bound in its place, is called so
// that the body streams and no redirect is followed; an application's
// stand-in (a test's function or mock) gets the plain call, `post(api_url,
// json=..., timeout=3)`, and its answer is read through raise_for_status()
// and json(), as an application's test expects.
#include "runtime/builder.hpp"
#include "runtime/errors.hpp"
#include "runtime/host.hpp"
#include "runtime/names.hpp"
#include "zunt_core/logger/emit.shared.hpp"
#include "zunt_core/modules.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace zunt {

using namespace rt;

namespace {

using Clock = std::chrono::steady_clock;

// One log call's whole exchange with the service: waiting for the handler's
// turn, the request and the last byte of the answer.
constexpr std::chrono::milliseconds exchange_deadline{3000};

// The answer's body, counted after decompression, may be this many times
// the size of the request's body, and in any case 1 MiB.
constexpr Py_ssize_t answer_size_factor = 4;
constexpr Py_ssize_t answer_size_floor = Py_ssize_t{1} << 20;

// Decoded bytes asked for at each read of the body: the HTTP client (urllib3
// 2.6 and newer) inflates no more than that per read, so a compressed bomb
// costs one step, never its inflated size.
constexpr long body_read_step = 65536;

double seconds_left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// ---------------------------------------------------------------------------
// Threads of an exchange

// Code is of an exchange when it runs on the exchange's thread, or on the
// logging thread while the log call waits for it. Two marks tell it: a count
// of the exchanges run or waited for on this OS thread (a count, since the
// greenlets of one thread, under gevent say, enter and leave them out of
// order), which answers at once for every other thread, and a context
// variable, set by the log call for its wait and so in the copy of its
// context that the exchange runs in, which tells the log call and its
// exchange from the other greenlets or tasks of the same thread.
thread_local int exchanges_here = 0;
PyObject* exchange_mark = nullptr;  // contextvars.ContextVar(default=False), made once per process
PyObject* name_get = nullptr;

bool in_exchange() {
    if (exchanges_here == 0) return false;
    PyObject* argv[] = {exchange_mark};
    PyObject* marked = PyObject_VectorcallMethod(name_get, argv, 1, nullptr);
    if (marked == nullptr) {
        // Cannot happen with the host's context variables; a thread that
        // runs an exchange passes then, rather than wait for a lock.
        PyErr_Clear();
        return true;
    }
    const bool yes = marked == Py_True;
    Py_DECREF(marked);
    return yes;
}

// The exchange's thread counted, for its length (its context carries the mark).
class InExchange {
public:
    InExchange() { ++exchanges_here; }
    ~InExchange() { --exchanges_here; }
    InExchange(const InExchange&) = delete;
    InExchange& operator=(const InExchange&) = delete;
};

// The log call's wait: counted, and the mark set in its context.
class WaitingForExchange {
public:
    WaitingForExchange() : token_(call_method(nb::handle(exchange_mark), "set", nb::handle(Py_True))) {}
    ~WaitingForExchange() {
        nb::error_scope pending;
        try {
            call_method(nb::handle(exchange_mark), "reset", token_);
        } catch (nb::python_error&) {
            // the context is the one the mark was set in; nothing to report to
        }
    }
    WaitingForExchange(const WaitingForExchange&) = delete;
    WaitingForExchange& operator=(const WaitingForExchange&) = delete;

private:
    InExchange counted_;
    nb::object token_;
};

// ---------------------------------------------------------------------------
// The handler's lock

// The lock the framework takes around each record's emit (the one the
// handler's createLock made), wrapped: a thread of an exchange passes it
// without taking it, every other thread takes the lock itself. It also holds
// the handler's turn for exchanges: `busy` is held from the start of one of
// the handler's exchanges to its end, which may come after the log call that
// started it has given up. Every field is read and written with the GIL held.
struct HandlerLock {
    PyObject ob_base;
    PyObject* lock;  // the framework's lock, or None for the lock of no handler
    PyObject* busy;  // a threading.Lock
    pid_t pid;       // the process that made `busy`
    // Exchanges given up at their deadline, so far: a log call that waited
    // for the lock while one was given up goes on without an exchange.
    unsigned long long given_up;
    // The thread (threading.get_ident()) that took the lock last after such
    // a wait, until its log call has gone on; 0 for none.
    unsigned long skip_for;
    bool abandoned;       // the exchange holding `busy` was given up, and still runs
    // An exchange was given up while the process was ending, and the service
    // has not answered since; when it was given up (wall-clock seconds).
    bool failed_at_exit;
    double failed_since;
};

PyTypeObject* handler_lock_type = nullptr;
PyObject* name_acquire = nullptr;
PyObject* name_release = nullptr;
PyObject* name_at_fork_reinit = nullptr;

HandlerLock* as_handler_lock(PyObject* obj) { return reinterpret_cast<HandlerLock*>(obj); }

bool is_handler_lock(nb::handle obj) { return obj.is_valid() && Py_TYPE(obj.ptr()) == handler_lock_type; }

// A new threading.Lock, as the host's threading module makes one now.
PyObject* new_host_lock() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) return nullptr;
    PyObject* factory = PyObject_GetAttrString(threading, "Lock");
    Py_DECREF(threading);
    if (factory == nullptr) return nullptr;
    PyObject* lock = PyObject_CallNoArgs(factory);
    Py_DECREF(factory);
    return lock;
}

// A turn of this process, free, and nothing of another's exchanges: for the
// child of a fork, where an exchange of the parent's may hold the old one for
// good. False with the error set.
bool renew_turn(HandlerLock* h) {
    PyObject* busy = new_host_lock();
    if (busy == nullptr) return false;
    Py_XDECREF(std::exchange(h->busy, busy));
    h->pid = getpid();
    h->given_up = 0;
    h->skip_for = 0;
    h->abandoned = false;
    h->failed_at_exit = false;
    h->failed_since = 0;
    return true;
}

// threading.get_ident() as the host (or gevent, having patched it) answers
// now; 0 with the error cleared where it cannot.
unsigned long current_ident() {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* ident = nullptr;
    if (threading != nullptr) {
        ident = PyObject_CallMethod(threading, "get_ident", nullptr);
        Py_DECREF(threading);
    }
    const unsigned long value = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return value;
}

// lock.<name>(*args, **kwargs) of the wrapped lock, for a method called with
// the vectorcall convention.
PyObject* call_wrapped(PyObject* self, PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_Size(kwnames) : 0);
    constexpr Py_ssize_t small = 6;
    PyObject* local[small + 1];
    std::vector<PyObject*> large;
    PyObject** argv = local;
    if (total > small) {
        large.resize(static_cast<std::size_t>(total) + 1);
        argv = large.data();
    }
    argv[0] = as_handler_lock(self)->lock;
    if (argv[0] == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the handler's lock is gone");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < total; ++i) argv[i + 1] = args[i];
    return PyObject_VectorcallMethod(name, argv, static_cast<std::size_t>(nargs + 1), kwnames);
}

// A thread that had to wait for the lock while one of the handler's
// exchanges was given up is noted as its owner's: its record goes on without
// an exchange of its own, instead of starting one after the other behind a
// service that does not answer.
PyObject* HandlerLock_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (in_exchange()) Py_RETURN_TRUE;
    HandlerLock* h = as_handler_lock(self);
    const unsigned long long given_up = h->given_up;
    PyObject* taken = call_wrapped(self, name_acquire, args, nargs, kwnames);
    if (taken == nullptr || taken == Py_False) return taken;
    h->skip_for = h->given_up != given_up ? current_ident() : 0;
    return taken;
}

PyObject* HandlerLock_release(PyObject* self, PyObject*) {
    if (in_exchange()) Py_RETURN_NONE;
    return call_wrapped(self, name_release, nullptr, 0, nullptr);
}

PyObject* HandlerLock_enter(PyObject* self, PyObject*) { return HandlerLock_acquire(self, nullptr, 0, nullptr); }

PyObject* HandlerLock_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return HandlerLock_release(self, nullptr); }

// In the child of a fork (the framework calls it for every handler): the
// wrapped lock made new, and no exchange of the parent's holding the turn.
PyObject* HandlerLock_at_fork_reinit(PyObject* self, PyObject*) {
    if (!renew_turn(as_handler_lock(self))) return nullptr;
    return call_wrapped(self, name_at_fork_reinit, nullptr, 0, nullptr);
}

// What the wrapped lock has besides (its _is_owned, say) answers through it.
PyObject* HandlerLock_getattro(PyObject* self, PyObject* name) {
    PyObject* value = PyObject_GenericGetAttr(self, name);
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
    HandlerLock* h = as_handler_lock(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(h->lock);
    Py_VISIT(h->busy);
    return 0;
}

int HandlerLock_clear(PyObject* self) {
    HandlerLock* h = as_handler_lock(self);
    Py_CLEAR(h->lock);
    Py_CLEAR(h->busy);
    return 0;
}

void HandlerLock_dealloc(PyObject* self) {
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

PyType_Spec handler_lock_spec = {
    "zunt_core.logger.ner_pii_logger_handler._HandlerLock",
    sizeof(HandlerLock),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    handler_lock_slots,
};

// The type, once per process; like the package's other native types it is
// never released.
void init_handler_lock_type() {
    if (handler_lock_type != nullptr) return;
    for (auto [name, text] : {std::pair{&name_acquire, "acquire"}, std::pair{&name_release, "release"},
                              std::pair{&name_at_fork_reinit, "_at_fork_reinit"}, std::pair{&name_get, "get"}}) {
        if (*name == nullptr) *name = immortal_name(text);
    }
    if (exchange_mark == nullptr) {
        nb::object context_var = nb::module_::import_("contextvars").attr("ContextVar");
        exchange_mark = context_var("zunt_core NER exchange", nb::arg("default") = false).release().ptr();
    }
    PyObject* tp = PyType_FromSpec(&handler_lock_spec);
    if (tp == nullptr) throw_current();
    handler_lock_type = reinterpret_cast<PyTypeObject*>(tp);
}

nb::object make_handler_lock(nb::handle lock) {
    nb::object busy = steal_or_throw(new_host_lock());
    nb::object obj = new_instance(handler_lock_type);
    HandlerLock* h = as_handler_lock(obj.ptr());
    h->lock = Py_NewRef(lock.ptr());
    h->busy = busy.release().ptr();
    h->pid = getpid();
    return obj;
}

// The lock that holds the turn of a handler's exchanges, and what is known
// of them. A lock made anew since (createLock called again) is wrapped anew,
// so that threads of exchanges pass it again; a handler without a lock keeps
// a turn of its own in an attribute. In the child of a fork, an exchange of
// the parent holds no turn.
nb::object turn_of(nb::handle handler, nb::handle lock_name, nb::handle own_turn_name) {
    nb::object lock = attr_or_missing(handler, lock_name);
    if (!is_handler_lock(lock)) {
        if (lock.is_valid() && truthy(lock)) {
            lock = make_handler_lock(lock);
            set_attr(handler, lock_name, lock);
        } else {
            lock = attr_or_missing(handler, own_turn_name);
            if (!is_handler_lock(lock)) {
                lock = make_handler_lock(nb::none());
                set_attr(handler, own_turn_name, lock);
            }
        }
    }
    HandlerLock* h = as_handler_lock(lock.ptr());
    if (h->pid != getpid() && !renew_turn(h)) throw_current();
    return lock;
}

// ---------------------------------------------------------------------------
// One exchange, shared by the log call and the thread that runs it

struct Exchange {
    nb::object post;       // requests.post, as bound when the log call began
    nb::object args;       // (api_url,)
    nb::object kwargs;     // of the request: json=..., timeout=3, and for the client's own post its hardening
    nb::object api_field;
    nb::object message;
    nb::object turn;       // the handler's lock, which holds its turn
    nb::object busy;       // the turn itself, held until the exchange ends
    Clock::time_point deadline;
    nb::object text;       // the text to log, once an answer was taken in time
    nb::object interrupt;  // an error of the exchange that is no Exception, for the log call
    bool own_post = false; // post is the HTTP client's own (else an application's stand-in)
    bool claimed = false;  // the exchange thread began, or the log call took the turn back
    bool ended = false;    // the exchange has given the turn back
    bool answered = false; // the service answered with a text, in time or not
};

constexpr const char* exchange_capsule_name = "zunt_core.logger.ner_pii_logger_handler.Exchange";

void free_exchange(PyObject* capsule) {
    delete static_cast<Exchange*>(PyCapsule_GetPointer(capsule, exchange_capsule_name));
}

// What the exchange thread uses.
enum class ExchangeName {
    requests, raise_for_status, request, body, raw, read1, decode_content_kwnames, content, content_consumed, json,
    get, close, release, join, empty_bytes, read_step, status_code, exceptions, http_error, response_kwnames,
    response_class, public_content,
    count
};
using ExchangeNames = Table<ExchangeName>;

nb::object make_exchange_names(nb::handle requests) {
    using N = ExchangeName;
    return ExchangeNames::make({
        {N::requests, requests},
        {N::raise_for_status, "raise_for_status"},
        {N::request, "request"},
        {N::body, "body"},
        {N::raw, "raw"},
        {N::read1, "read1"},
        {N::decode_content_kwnames, nb::make_tuple(nb::str("decode_content"))},
        {N::content, "_content"},
        {N::content_consumed, "_content_consumed"},
        {N::json, "json"},
        {N::get, "get"},
        {N::close, "close"},
        {N::release, "release"},
        {N::join, "join"},
        {N::empty_bytes, nb::bytes("")},
        {N::read_step, nb::int_(body_read_step)},
        {N::status_code, "status_code"},
        {N::exceptions, "exceptions"},
        {N::http_error, "HTTPError"},
        {N::response_kwnames, nb::make_tuple(nb::str("response"))},
        {N::response_class, "Response"},
        {N::public_content, "content"},
    });
}

// The answer's body, read as it arrives and decoded as it is read, then kept
// on the response as its own reading would have kept it, so that json()
// decodes it with the response's encoding rules. False when it grows past
// `limit` bytes or is not complete by the deadline.
bool read_answer_body(nb::handle response, const ExchangeNames& names, Clock::time_point deadline,
                      Py_ssize_t limit) {
    using N = ExchangeName;
    nb::object read1 = get_attr(get_attr(response, names[N::raw]), names[N::read1]);
    nb::list chunks;
    PyObject* argv[] = {names[N::read_step].ptr(), Py_True};
    Py_ssize_t size = 0;
    for (;;) {
        if (Clock::now() >= deadline) return false;
        nb::object chunk =
            steal_or_throw(PyObject_Vectorcall(read1.ptr(), argv, 1, names[N::decode_content_kwnames].ptr()));
        const Py_ssize_t n = PyObject_Size(chunk.ptr());
        if (n < 0) throw_current();
        if (n == 0) break;
        size += n;
        if (size > limit) return false;
        chunks.append(chunk);
    }
    if (Clock::now() > deadline) return false;
    set_attr(response, names[N::content], call_method(names[N::empty_bytes], names[N::join], chunks));
    set_attr(response, names[N::content_consumed], nb::handle(Py_True));
    return true;
}

// The size of the request's body, as the answer tells it; where it cannot
// (a transport mock under the client's post may keep no request), what the
// JSON body of the message can take at most (every character escaped).
Py_ssize_t sent_size(nb::handle response, nb::handle message, const ExchangeNames& names) {
    using N = ExchangeName;
    nb::object request = attr_or_missing(response, names[N::request]);
    nb::object body = request.is_valid() ? attr_or_missing(request, names[N::body]) : nb::object();
    if (body.is_valid() && (PyBytes_Check(body.ptr()) || PyUnicode_Check(body.ptr()))) {
        const Py_ssize_t size = PyObject_Size(body.ptr());
        if (size < 0) throw_current();
        return size;
    }
    const Py_ssize_t length = PyObject_Size(message.ptr());
    if (length < 0) throw_current();
    return 12 * length + 128;
}

// Whether the answer of the client's own post is a response whose body is
// still to be read from its raw stream, as that post gives it (stream=True).
// Told by the object's own type, not the class it claims.
bool is_streamed_response(nb::handle response, const ExchangeNames& names) {
    using N = ExchangeName;
    nb::object response_class = get_attr(names[N::requests], names[N::response_class]);
    if (!PyType_Check(response_class.ptr()) ||
        !PyObject_TypeCheck(response.ptr(), reinterpret_cast<PyTypeObject*>(response_class.ptr()))) {
        return false;
    }
    if (!attr_or_missing(response, names[N::content]).is(nb::handle(Py_False))) return false;  // read already
    nb::object raw = attr_or_missing(response, names[N::raw]);
    return raw.is_valid() && !raw.is_none() && attr_or_missing(raw, names[N::read1]).is_valid();
}

// Whether the body that an answer of the client's own already holds (its
// content, when it has any as bytes or text) stays within `limit`.
bool held_body_within(nb::handle response, const ExchangeNames& names, Py_ssize_t limit) {
    using N = ExchangeName;
    nb::object held = attr_or_missing(response, names[N::content]);
    if (!held.is_valid() || !(PyBytes_Check(held.ptr()) || PyByteArray_Check(held.ptr()) ||
                              PyUnicode_Check(held.ptr()))) {
        held = attr_or_missing(response, names[N::public_content]);
    }
    if (!held.is_valid() || !(PyBytes_Check(held.ptr()) || PyByteArray_Check(held.ptr()) ||
                              PyUnicode_Check(held.ptr()))) {
        return true;  // nothing there to measure
    }
    const Py_ssize_t size = PyObject_Size(held.ptr());
    if (size < 0) throw_current();
    return size <= limit;
}

// The text to log from a decoded answer: its member `api_field`, or the
// message when the answer is no JSON object or has no such member.
nb::object member_or_message(const Exchange& x, nb::handle answer, const ExchangeNames& names) {
    if (!PyDict_Check(answer.ptr())) return x.message;
    return call_method(answer, names[ExchangeName::get], x.api_field, x.message);
}

// The text to log from the answer of the client's own post: its body read
// here as it arrives, when it is still to be read, else the body it holds,
// within the size limit. Unset when the body is too large or too late; an
// error status or a body that is no JSON raises.
nb::object answer_text(const Exchange& x, nb::handle response, const ExchangeNames& names) {
    using N = ExchangeName;
    const bool streamed = is_streamed_response(response, names);
    call_method(response, names[N::raise_for_status]);
    const Py_ssize_t limit = std::max(answer_size_floor, answer_size_factor * sent_size(response, x.message, names));
    if (streamed ? !read_answer_body(response, names, x.deadline, limit) : !held_body_within(response, names, limit)) {
        return {};
    }
    return member_or_message(x, call_method(response, names[N::json]), names);
}

// The text to log from an application's stand-in for post: its answer is
// the application's own object, read through raise_for_status() and json()
// and nothing else.
nb::object stand_in_answer_text(const Exchange& x, nb::handle response, const ExchangeNames& names) {
    using N = ExchangeName;
    call_method(response, names[N::raise_for_status]);
    return member_or_message(x, call_method(response, names[N::json]), names);
}

// The exchange's end: the turn given back, and with it whatever was known of
// the exchange holding it. An answer, even one too late to be used, shows
// that the service answers again.
void end_exchange(Exchange& x, nb::handle release) {
    x.ended = true;
    HandlerLock* h = as_handler_lock(x.turn.ptr());
    if (h->busy == x.busy.ptr()) {
        h->abandoned = false;
        if (x.answered) h->failed_at_exit = false;
    }
    try {
        call_method(x.busy, release);
    } catch (...) {
        // a threading.Lock held since the log call took it: cannot fail
    }
}

// The exchange itself, on its own thread. Any failure (the service cannot be
// reached, a redirect, an error status, an answer too slow, too large or not
// decodable, an error of the HTTP client of whatever kind, memory running
// out on the answer) leaves no text, silently: nobody is there to hear it.
// An error that is no Exception (an interrupt, an exit that a mock of the
// client raises) goes to the log call, as if the request were made on its
// thread.
void run_exchange(nb::handle job, const ExchangeNames& names) {
    using N = ExchangeName;
    auto* x = static_cast<Exchange*>(PyCapsule_GetPointer(job.ptr(), exchange_capsule_name));
    if (x == nullptr) {
        PyErr_Clear();
        return;
    }
    if (x->claimed) return;
    x->claimed = true;
    {
        InExchange running;
        nb::object response;
        try {
            response = steal_or_throw(PyObject_Call(x->post.ptr(), x->args.ptr(), x->kwargs.ptr()));
            nb::object text =
                x->own_post ? answer_text(*x, response, names) : stand_in_answer_text(*x, response, names);
            x->answered = text.is_valid();
            if (x->answered && Clock::now() <= x->deadline) x->text = std::move(text);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) {
                e.restore();
                x->interrupt = nb::steal(PyErr_GetRaisedException());
            }
        } catch (...) {
            // memory ran out on the answer: no text
        }
        if (x->own_post && response.is_valid()) {
            try {
                call_method(response, names[N::close]);
            } catch (...) {
                // the connection goes back or away with the response
            }
        }
    }
    end_exchange(*x, names[N::release]);
}

// _exchange(job): what the exchange thread runs, in the context of the log
// call (closure: the exchange names).
nb::object exchange_thread_body(Call& c) {
    run_exchange(c[0], ExchangeNames(c.closure()));
    return nb::none();
}

// _refuse_redirect(response, **kwargs): the request's response hook, on the
// exchange thread (closure: the exchange names). A redirect fails the request
// as an error status does. It runs before `requests` handles the redirect,
// which even when not following it reads the whole body of the answer to
// prepare the next request.
nb::object refuse_redirect(Call& c) {
    using N = ExchangeName;
    ExchangeNames names(c.closure());
    nb::handle response = c[0];
    nb::object status_code = get_attr(response, names[N::status_code]);
    const long status = PyLong_AsLong(status_code.ptr());
    if (status == -1 && PyErr_Occurred()) throw_current();
    if (status < 300 || status >= 400) return nb::none();
    call_method(response, names[N::close]);
    nb::object http_error = get_attr(get_attr(names[N::requests], names[N::exceptions]), names[N::http_error]);
    nb::object text = steal_or_throw(
        PyUnicode_FromFormat("%ld redirect not followed: the text goes only to api_url", status));
    PyObject* argv[] = {text.ptr(), response.ptr()};
    nb::object error = steal_or_throw(PyObject_Vectorcall(http_error.ptr(), argv, 1, names[N::response_kwnames].ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw_current();
}

// ---------------------------------------------------------------------------
// The handler

// What process_message_using_ner reads at each call.
enum class ProcessName {
    threading, copy_context, is_finalizing, exchange_thread_body, refuse_redirect,
    lock, thread, start, join, acquire, release, run, thread_name, response, main_thread, enumerate, is_alive,
    daemon, api, post, session, func, self_, method_type, thread_name_attr, current_thread, name, function_type,
    code, co_name, co_filename, file, sessions, own_turn, created,
    count
};
using ProcessNames = Table<ProcessName>;

nb::object main_thread(const ProcessNames& names) {
    return call_method(names[ProcessName::threading], names[ProcessName::main_thread]);
}

// Whether the process is ending: its main thread is done and no thread the
// host waits for (no daemon) still runs, so what is left is the host's exit
// (its exit functions, logging.shutdown among them, then finalisation).
bool process_ending(const ProcessNames& names) {
    using P = ProcessName;
    nb::handle threading = names[P::threading];
    nb::object main = main_thread(names);
    if (truthy(call_method(main, names[P::is_alive]))) return false;
    nb::object threads = call_method(threading, names[P::enumerate]);
    for (nb::handle thread : threads) {
        if (thread.is(main)) continue;
        if (!truthy(get_attr(thread, names[P::daemon])) && truthy(call_method(thread, names[P::is_alive]))) {
            return false;
        }
    }
    return true;
}

// Whether `fn` is the function `name` defined in the file of `module`: one of
// the HTTP client's own, whatever it is bound to now. A wrapper or a stand-in
// put in its place has code of its own.
bool is_function_of(nb::handle fn, nb::handle module, nb::handle name, const ProcessNames& names) {
    using P = ProcessName;
    if (!type_of(fn).is(names[P::function_type])) return false;
    nb::object code = attr_or_missing(fn, names[P::code]);
    nb::object file = attr_or_missing(module, names[P::file]);
    return code.is_valid() && file.is_valid() && get_attr(code, names[P::co_name]).equal(name) &&
           get_attr(code, names[P::co_filename]).equal(file);
}

// Whether `post` is the HTTP client's own: its module function, or the post
// of one of its sessions bound in its place. Anything else is an
// application's stand-in (a test's function or mock), called as the plain
// call `post(api_url, json=..., timeout=3)` and nothing more.
bool is_clients_own_post(nb::handle post, nb::handle requests, const ProcessNames& names) {
    using P = ProcessName;
    if (is_function_of(post, get_attr(requests, names[P::api]), names[P::post], names)) return true;
    if (!type_of(post).is(names[P::method_type])) return false;
    nb::object sessions = get_attr(requests, names[P::sessions]);
    nb::object session = get_attr(sessions, names[P::session]);
    nb::object bound_to = get_attr(post, names[P::self_]);
    return PyType_Check(session.ptr()) &&
           PyObject_TypeCheck(bound_to.ptr(), reinterpret_cast<PyTypeObject*>(session.ptr())) &&
           is_function_of(get_attr(post, names[P::func]), sessions, names[P::post], names);
}

// The exchange, run on this thread (where no thread could be started for
// it). Its records carry the name of an exchange's thread, as those of an
// exchange on a thread of its own do, so that they make no request however
// they come back: the thread bears that name while it runs the exchange, and
// its own again after. A thread whose name cannot be read or set (the host
// finalising) runs it under its own.
void run_on_own_thread(const ProcessNames& names, nb::handle job) {
    using P = ProcessName;
    nb::object thread;
    nb::object name;
    try {
        thread = call_method(names[P::threading], names[P::current_thread]);
        name = get_attr(thread, names[P::name]);
        set_attr(thread, names[P::name], names[P::thread_name]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        name.reset();
    }
    auto restore_name = [&] {
        if (!name.is_valid()) return;
        try {
            set_attr(thread, names[P::name], name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    try {
        names[P::exchange_thread_body](job);
    } catch (...) {
        restore_name();
        throw;
    }
    restore_name();
}

// When the record that the current emit of this thread works on was made
// (its `created`, wall-clock seconds); unset (NaN) outside emit.
thread_local double emitting_created = std::numeric_limits<double>::quiet_NaN();

// A record's `created` as seconds; for one that tells no time, the earliest.
double record_time(nb::handle created) {
    constexpr double earliest = -std::numeric_limits<double>::infinity();
    if (!created.is_valid() || !(PyFloat_Check(created.ptr()) || PyLong_Check(created.ptr()))) return earliest;
    const double at = PyFloat_AsDouble(created.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return earliest;
    }
    return std::isnan(at) ? earliest : at;
}

// The record's time for the length of one emit.
class Emitting {
public:
    explicit Emitting(nb::handle created) : outer_(std::exchange(emitting_created, record_time(created))) {}
    ~Emitting() { emitting_created = outer_; }
    Emitting(const Emitting&) = delete;
    Emitting& operator=(const Emitting&) = delete;

private:
    double outer_;
};

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether the current thread is a daemon (one the host does not wait for).
bool on_daemon_thread(const ProcessNames& names) {
    nb::object thread = call_method(names[ProcessName::threading], names[ProcessName::current_thread]);
    return truthy(get_attr(thread, names[ProcessName::daemon]));
}

// Whether the log call goes on at once, without an exchange: it waited for
// the handler's lock while an exchange of the handler was given up at its
// deadline (so the service fails it: it does not wait in turn for another
// 3 s); or the process is ending, the service has failed it since, and the
// record waited behind that failure (made before it, and kept in a queue or
// a buffer) or comes from a daemon thread, so that neither a drained backlog
// nor threads that log on hold up the exit record after record. A new record
// of the exit's own thread (or of one that the host waits for) tries the
// service again.
bool goes_on_without_exchange(HandlerLock* h, const ProcessNames& names) {
    if (h->failed_at_exit) {
        const bool made_before = !std::isnan(emitting_created) && emitting_created < h->failed_since;
        if (made_before || on_daemon_thread(names)) return true;
    }
    if (h->skip_for != 0 && h->skip_for == current_ident()) {
        h->skip_for = 0;
        return true;
    }
    return false;
}

// Waits, until the deadline, for the handler's turn: its last exchange may
// still run after the log call that started it gave up, and then no record
// waits for it. The wait goes in short steps, to see that happen. Once the
// host finalises, no other thread runs again: a turn held then stays held.
bool take_turn(const ProcessNames& names, HandlerLock* h, nb::handle busy, Clock::time_point deadline) {
    constexpr double step = 0.05;
    if (truthy(call_method(busy, names[ProcessName::acquire], nb::handle(Py_False)))) return true;
    if (truthy(names[ProcessName::is_finalizing]())) return false;
    for (;;) {
        if (h->abandoned) return false;
        const double left = seconds_left(deadline);
        nb::object wait = nb::float_(std::min(left, step));
        if (truthy(call_method(busy, names[ProcessName::acquire], nb::handle(Py_True), wait))) return true;
        if (left <= step) return false;
    }
}

// The log call stops waiting for an exchange that has not given it a text by
// its deadline. The records waiting meanwhile for the handler's lock go on
// without an exchange, as do those that come while this one still runs; once
// the process is ending, every later record of the handler, until the
// service answers again.
void give_up(HandlerLock* h, const Exchange& x, const ProcessNames& names) {
    ++h->given_up;
    if (!x.ended && h->busy == x.busy.ptr()) h->abandoned = true;
    if (!x.answered && process_ending(names)) {
        h->failed_at_exit = true;
        h->failed_since = wall_seconds();
    }
}

// The exchange for one message: its request, answer and text, on a thread
// of its own, waited for until the deadline. Unset when no text came in time.
nb::object exchange(const Call& c, const ProcessNames& names, nb::handle self, nb::handle message,
                    Clock::time_point deadline) {
    using P = ProcessName;
    nb::object turn = turn_of(self, names[P::lock], names[P::own_turn]);
    HandlerLock* h = as_handler_lock(turn.ptr());
    if (goes_on_without_exchange(h, names)) return {};
    nb::object requests = c.global("requests");
    nb::object post = requests.attr("post");
    nb::dict body;
    body["text"] = message;
    nb::list entities;
    for (const char* entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"}) {
        entities.append(nb::str(entity));
    }
    body["entities"] = entities;
    nb::dict kwargs;
    kwargs["json"] = body;
    kwargs["timeout"] = 3;
    // The client's own post: no redirect followed, and the body streamed, to
    // be read by the exchange within the deadline and the size limit (the
    // request on the wire is the same).
    const bool own_post = is_clients_own_post(post, requests, names);
    if (own_post) {
        nb::dict hooks;
        hooks[names[P::response]] = names[P::refuse_redirect];
        kwargs["allow_redirects"] = false;
        kwargs["stream"] = true;
        kwargs["hooks"] = hooks;
    }
    auto owned = std::make_unique<Exchange>();
    Exchange& x = *owned;
    x.post = std::move(post);
    x.args = nb::make_tuple(self.attr("api_url"));
    x.kwargs = std::move(kwargs);
    x.api_field = self.attr("api_field");
    x.message = nb::borrow(message);
    x.turn = turn;
    x.busy = nb::borrow(h->busy);
    x.own_post = own_post;
    x.deadline = deadline;
    nb::object job = steal_or_throw(PyCapsule_New(owned.get(), exchange_capsule_name, free_exchange));
    owned.release();

    if (!take_turn(names, h, x.busy, deadline)) return {};
    // The turn is the exchange's to give back once it has begun; until then
    // (the thread could not be made, or has not begun by the deadline), the
    // log call's.
    auto give_back_turn = [&] {
        if (x.claimed) return;
        x.claimed = true;
        end_exchange(x, names[P::release]);
    };
    if (Clock::now() >= deadline) {
        give_back_turn();  // it came too late to be of use
        return {};
    }
    try {
        nb::object context = names[P::copy_context]();
        nb::object thread = names[P::threading].attr(names[P::thread])(
            nb::arg("target") = context.attr(names[P::run]),
            nb::arg("args") = nb::make_tuple(names[P::exchange_thread_body], job),
            nb::arg("name") = names[P::thread_name], nb::arg("daemon") = true);
        bool started = true;
        try {
            call_method(thread, names[P::start]);
        } catch (nb::python_error& e) {
            // Once the main thread is done, some hosts start no thread (3.12.0
            // and 3.12.1, while threads they wait for still run, and at their
            // exit functions; every host once it finalises): the request is
            // then the log call's own, made on its thread, each of its waits
            // bounded by the client's time-out and the body by the deadline,
            // as the handler's request was before it had a thread of its own.
            if (!e.matches(PyExc_RuntimeError) || truthy(call_method(main_thread(names), names[P::is_alive]))) {
                throw;
            }
            started = false;
        }
        if (started) {
            call_method(thread, names[P::join], nb::float_(seconds_left(deadline)));
        } else {
            run_on_own_thread(names, job);
        }
    } catch (...) {
        give_back_turn();  // an interrupt of the wait: the exchange keeps the turn until it ends
        throw;
    }
    give_back_turn();
    if (!x.text.is_valid() && (!x.ended || Clock::now() >= deadline)) give_up(h, x, names);
    if (x.interrupt.is_valid()) {
        PyErr_SetRaisedException(x.interrupt.inc_ref().ptr());
        throw_current();
    }
    return x.text;
}

// NerLoggerHandler.__init__(self, api_url, api_field, pii_ner_process_enabled=False)
nb::object NerLoggerHandler_init(Call& c) {
    nb::handle self = c[0];
    super_of(c.closure(), self).attr("__init__")();
    nb::object lock = self.attr("lock");
    if (truthy(lock)) self.attr("lock") = make_handler_lock(lock);
    self.attr("api_url") = c[1];
    self.attr("api_field") = c[2];
    self.attr("pii_ner_process_enabled") = c[3];
    return nb::none();
}

// NerLoggerHandler.process_message_using_ner(self, message)
// (closure: the process names)
//
// Any failure of the exchange leaves the message as it is, and so does a
// deadline passed before an answer was taken. Errors that are no Exception
// (an interrupt of the wait) pass.
nb::object NerLoggerHandler_process_message_using_ner(Call& c) {
    nb::handle self = c[0];
    nb::handle message = c[1];
    const auto deadline = Clock::now() + exchange_deadline;
    WaitingForExchange waiting;
    try {
        nb::object text = exchange(c, ProcessNames(c.closure()), self, message, deadline);
        if (text.is_valid()) return text;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::borrow(message);
}

// Whether the record was made by an exchange (the HTTP client's debug lines):
// told by the name of its thread, which the logging framework records with it
// and which stays with it through queues and buffers, whatever thread hands
// it on and whenever.
bool made_by_exchange(nb::handle record, const ProcessNames& names) {
    nb::object thread_name = attr_or_missing(record, names[ProcessName::thread_name_attr]);
    return thread_name.is_valid() && PyUnicode_Check(thread_name.ptr()) &&
           PyUnicode_Compare(thread_name.ptr(), names[ProcessName::thread_name].ptr()) == 0;
}

// NerLoggerHandler.emit(self, record)
// (closure: the process names)
nb::object NerLoggerHandler_emit(Call& c) {
    nb::handle self = c[0];
    nb::handle record = c[1];
    ProcessNames names(c.closure());
    if (in_exchange() || made_by_exchange(record, names)) return nb::none();
    logger::emit_guarded(self, record, [&] {
        if (!truthy(self.attr("pii_ner_process_enabled"))) return;
        if (!truthy(self.attr("api_url"))) return;
        nb::object message = record.attr("getMessage")();
        Emitting emitting(attr_or_missing(record, names[ProcessName::created]));
        nb::object masked = self.attr("process_message_using_ner")(message);
        record.attr("msg") = masked;
        record.attr("args") = nb::tuple();
    });
    return nb::none();
}

// init_ner_pii_logging_handler(logger_name, api_url, api_field, pii_ner_process_enabled=False)
nb::object init_ner_pii_logging_handler(Call& c) {
    nb::object handler = c.global("NerLoggerHandler")(c[1], c[2], c[3]);
    nb::object logger = c.global("logging").attr("getLogger")(c[0]);
    logger.attr("addHandler")(handler);
    return nb::none();
}

}  // namespace

void build_zunt_core_logger_ner_pii_logger_handler(ModuleScope& m) {
    m.doc("Logging handler that has an outside named-entity-recognition service mask personal data in log "
          "messages.");
    nb::object logging = m.import_bind("logging");
    nb::object requests = m.import_bind("requests");
    nb::object threading = m.import("threading");
    nb::object contextvars = m.import("contextvars");
    init_handler_lock_type();

    nb::object str = builtin("str");
    nb::object bool_ = builtin("bool");
    nb::object none = nb::none();

    nb::object exchange_names = make_exchange_names(requests);
    nb::object exchange_body = m.function({.name = "_exchange", .params = {arg("job")},
                                           .impl = exchange_thread_body, .closure = exchange_names});
    nb::object response_hook = m.function({.name = "_refuse_redirect",
                                           .params = {arg("response"), var_kwargs()},
                                           .impl = refuse_redirect, .closure = exchange_names});
    using P = ProcessName;
    nb::object process_names = ProcessNames::make({
        {P::threading, threading},
        {P::copy_context, nb::object(contextvars.attr("copy_context"))},
        {P::is_finalizing, nb::object(m.import("sys").attr("is_finalizing"))},
        {P::exchange_thread_body, exchange_body},
        {P::refuse_redirect, response_hook},
        {P::lock, "lock"},
        {P::thread, "Thread"},
        {P::start, "start"},
        {P::join, "join"},
        {P::acquire, "acquire"},
        {P::release, "release"},
        {P::run, "run"},
        {P::thread_name, "zunt_core NER exchange"},
        {P::response, "response"},
        {P::main_thread, "main_thread"},
        {P::enumerate, "enumerate"},
        {P::is_alive, "is_alive"},
        {P::daemon, "daemon"},
        {P::api, "api"},
        {P::post, "post"},
        {P::session, "Session"},
        {P::func, "__func__"},
        {P::self_, "__self__"},
        {P::method_type, nb::object(m.import("types").attr("MethodType"))},
        {P::thread_name_attr, "threadName"},
        {P::current_thread, "current_thread"},
        {P::name, "name"},
        {P::function_type, nb::object(m.import("types").attr("FunctionType"))},
        {P::code, "__code__"},
        {P::co_name, "co_name"},
        {P::co_filename, "co_filename"},
        {P::file, "__file__"},
        {P::sessions, "sessions"},
        {P::own_turn, "_zunt_ner_turn"},
        {P::created, "created"},
    });

    ClassBuilder cls(m, "NerLoggerHandler", nb::make_tuple(logging.attr("Handler")),
                     "Logging handler that has an outside NER masking service mask each record's message.\n\n"
                     "When enabled, it sends the record's formatted message to the service (HTTP POST of a JSON "
                     "body with \"text\" and \"entities\", 3-second time-out) and replaces the message by the text "
                     "the service returns under `api_field`, emptying the record's arguments; it writes nothing "
                     "itself. When the service cannot be reached, times out, answers with an error status or with an "
                     "answer that is no JSON object, the message goes on unmasked.");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("api_url", str), arg("api_field", str),
                           arg_default("pii_ner_process_enabled", bool_, nb::bool_(false))},
                .impl = NerLoggerHandler_init, .returns = none})
        .method({.name = "emit", .params = {arg("self"), arg("record", logging.attr("LogRecord"))},
                 .impl = NerLoggerHandler_emit,
                 .doc = "Have the record's formatted message masked by the service, in place (message replaced, "
                        "arguments emptied), when enabled and given a service address.",
                 .returns = none, .closure = process_names})
        .method({.name = "process_message_using_ner", .params = {arg("self"), arg("message", str)},
                 .impl = NerLoggerHandler_process_message_using_ner,
                 .doc = "Send one message to the masking service and return the text to log: the answer's `api_field` "
                        "member, or the message itself when the member is missing or the request fails.",
                 .returns = str, .closure = process_names});
    cls.build();

    m.def({.name = "init_ner_pii_logging_handler",
           .params = {arg("logger_name", str), arg("api_url", str), arg("api_field", str),
                      arg_default("pii_ner_process_enabled", bool_, nb::bool_(false))},
           .impl = init_ner_pii_logging_handler,
           .doc = "Attach a new NerLoggerHandler to the named logger, after its other handlers.",
           .returns = none});
}

}  // namespace zunt
