#include "zunt_core/logger/ner_exchange.shared.hpp"

#include "runtime/host.hpp"
#include "zunt_core/logger/ner_service.shared.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zunt::logger::ner {

using namespace rt;

namespace {

// The answer's body, counted after decompression, may be this many times
// the size of the request's body, and in any case 1 MiB.
constexpr Py_ssize_t answer_size_factor = 4;
constexpr Py_ssize_t answer_size_floor = Py_ssize_t{1} << 20;

// Decoded bytes asked for at each read of the body: the HTTP client (urllib3
// 2.6 and newer) inflates no more than that per read, so a compressed bomb
// costs one step, never its inflated size.
constexpr long body_read_step = 65536;

// The client's functions that its own call passes through down to the
// transport (own_post on, in this order). The table holds, in a list, the
// code object each module defined each with, found when the handler's
// module was loaded through whatever wraps the function there; or None
// where no function of the module's own was found then (a double in its
// place), looked for again at each call while it is None.
struct ClientFunction {
    const char* module;
    const char* owner;  // the class that holds it, or nullptr for a module function
    const char* name;
};
constexpr ClientFunction client_functions[] = {
    {"requests.api", nullptr, "post"},
    {"requests.api", nullptr, "request"},
    {"requests.sessions", "Session", "post"},
    {"requests.sessions", "Session", "request"},
    {"requests.sessions", "Session", "prepare_request"},
    {"requests.sessions", "Session", "merge_environment_settings"},
    {"requests.sessions", "Session", "send"},
    {"requests.hooks", nullptr, "dispatch_hook"},
};
enum class Own {
    post, request, session_post, session_request, prepare_request, merge_environment_settings, send, dispatch_hook,
    count
};
static_assert(std::size(client_functions) == static_cast<std::size_t>(Own::count));

enum class N {
    requests, function_type, method_type, response_class, raw_class, refuse_redirect,
    client_modules,  // the module of each of client_functions, in its order
    own_codes,       // the list of their code objects (or None), in that order
    // names
    post, request, sessions, session, send, dispatch_hook, prepare_request, merge_environment_settings, code,
    globals, func, self_, wrapped, flags, json, timeout, stream, hooks, response, text, entities, raise_for_status,
    raw, read1, decode_content_kwnames, content_, content_consumed, content, request_attr, body, get, close,
    empty_bytes, join, read_step, api_url, api_field,
    email_address, id_ktp, id_npwp, phone_number,
    count
};
using Names = Table<N>;

// How many wrappers deep a function is looked for beneath what is bound.
constexpr int wrapped_depth_limit = 100;
// The flag of a code object that takes any keyword (**kwargs).
constexpr long takes_any_keyword = 0x08;

// Calls `visit` on `fn`, then on what it wraps (its __wrapped__, as
// functools.wraps and wrapt leave it), and so on, until `visit` answers
// true (then true) or the chain ends: at a link without __wrapped__ or
// whose __wrapped__ cannot be read, at one met before (a cycle), or past
// the depth limit (then false).
template <class Visit>
bool walk_wrapped(nb::handle fn, const Names& n, Visit&& visit) {
    nb::object seen[wrapped_depth_limit];
    nb::object at = nb::borrow(fn);
    for (int depth = 0; depth < wrapped_depth_limit && at.is_valid(); ++depth) {
        for (int i = 0; i < depth; ++i) {
            if (seen[i].is(at)) return false;
        }
        if (visit(at)) return true;
        seen[depth] = at;
        try {
            at = attr_or_missing(at, n[N::wrapped]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }
    return false;
}

long code_flags(nb::handle code, const Names& n) {
    nb::object flags = get_attr(code, n[N::flags]);
    const long value = PyLong_AsLong(flags.ptr());
    if (value == -1 && PyErr_Occurred()) throw_current();
    return value;
}

// The code object of the function that `fn` is or wraps which `module`
// itself defined (its globals are the module's namespace), else None.
nb::object code_of_own(nb::handle fn, nb::handle module, const Names& n) {
    nb::object namespace_ = attr_or_missing(module, "__dict__");
    nb::object code = nb::none();
    if (!fn.is_valid() || !namespace_.is_valid()) return code;
    walk_wrapped(fn, n, [&](nb::handle link) {
        nb::object f = type_of(link).is(n[N::method_type]) ? get_attr(link, n[N::func]) : nb::borrow(link);
        if (!type_of(f).is(n[N::function_type]) || !get_attr(f, n[N::globals]).is(namespace_)) return false;
        code = get_attr(f, n[N::code]);
        return true;
    });
    return code;
}

// The code object of the client's function `own`, or None: captured when
// the module was built, else looked for now.
nb::object own_code(Own own, const Names& n) {
    const auto i = static_cast<Py_ssize_t>(own);
    nb::handle codes = n[N::own_codes];
    nb::object code = nb::borrow(PyList_GetItem(codes.ptr(), i));
    if (!code.is_valid()) throw_current();
    if (!code.is_none()) return code;
    const ClientFunction& f = client_functions[i];
    nb::handle module = PyTuple_GetItem(n[N::client_modules].ptr(), i);
    nb::object owner = f.owner != nullptr ? attr_or_missing(module, f.owner) : nb::borrow(module);
    nb::object fn = owner.is_valid() ? attr_or_missing(owner, f.name) : nb::object();
    code = code_of_own(fn, module, n);
    if (!code.is_none() && PyList_SetItem(codes.ptr(), i, code.inc_ref().ptr()) != 0) throw_current();
    return code;
}

// The client's own function `own` that `fn` is, or wraps: a wrapper passes
// a call on to it (instrumentation), so the client's own call goes through
// the wrapper unchanged. A plain function that takes no keyword beyond its
// own where the client's takes any cannot pass the client's call on: it is
// a double that names the client's function as the one it wraps
// (functools.wraps), not a wrapper. A method met on the way must be bound
// to `target` when given; the instance the first one is bound to is kept
// in `bound` when asked for. Unset when `fn` is none of this.
nb::object own_function(nb::handle fn, Own own, const Names& n, nb::handle target = {},
                        nb::object* bound = nullptr) {
    nb::object code = own_code(own, n);
    if (code.is_none() || !fn.is_valid()) return {};
    nb::object found;
    bool narrow = false;
    walk_wrapped(fn, n, [&](nb::handle link) {
        nb::object f = nb::borrow(link);
        if (type_of(f).is(n[N::method_type])) {
            nb::object self = get_attr(f, n[N::self_]);
            if (target.is_valid() && !self.is(target)) return true;
            if (bound != nullptr && !bound->is_valid()) *bound = self;
            f = get_attr(f, n[N::func]);
        }
        if (!type_of(f).is(n[N::function_type])) return false;  // a wrapper object: on to what it wraps
        nb::object fn_code = get_attr(f, n[N::code]);
        if (fn_code.is(code)) {
            found = std::move(f);
            return true;
        }
        narrow = narrow || (code_flags(fn_code, n) & takes_any_keyword) == 0;
        return false;
    });
    if (found.is_valid() && narrow && (code_flags(code, n) & takes_any_keyword) != 0) return {};
    return found;
}

// A global of the module of an own function, as that function looks it up.
nb::object global_of(nb::handle fn, nb::handle name, const Names& n) {
    nb::object globals = get_attr(fn, n[N::globals]);
    if (!PyDict_Check(globals.ptr())) return {};
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw_current();
    return nb::borrow(value);
}

// Whether a call of `post` reaches the transport through the client's own
// functions only, each bound where it is or wrapped there: the module's
// post (then its request, and the methods of the Session class it makes),
// or the post of a Session bound in its place (then that session's
// methods); and the hook dispatch of its sessions.
bool clients_own_call(nb::handle post, const Names& n) {
    nb::object session_side;
    if (nb::object own_post = own_function(post, Own::post, n); own_post.is_valid()) {
        nb::object request = own_function(global_of(own_post, n[N::request], n), Own::request, n);
        if (!request.is_valid()) return false;
        nb::object sessions = global_of(request, n[N::sessions], n);
        if (!sessions.is_valid()) return false;
        session_side = attr_or_missing(sessions, n[N::session]);
        if (!session_side.is_valid() || !PyType_Check(session_side.ptr())) return false;
    } else if (!own_function(post, Own::session_post, n, {}, &session_side).is_valid() || !session_side.is_valid()) {
        return false;
    }
    const std::pair<N, Own> methods[] = {
        {N::request, Own::session_request},
        {N::prepare_request, Own::prepare_request},
        {N::merge_environment_settings, Own::merge_environment_settings},
        {N::send, Own::send},
    };
    nb::object send;
    for (auto [name, own] : methods) {
        nb::object method = attr_or_missing(session_side, n[name]);
        nb::object function = method.is_valid() ? own_function(method, own, n, session_side) : nb::object();
        if (!function.is_valid()) return false;
        send = std::move(function);
    }
    return own_function(global_of(send, n[N::dispatch_hook], n), Own::dispatch_hook, n).is_valid();
}

// The size of the request's body, as the answer tells it; where it cannot
// (a transport double may keep no request), what the JSON body of the
// message can take at most (every character escaped).
Py_ssize_t sent_size(nb::handle response, nb::handle message, const Names& n) {
    nb::object request = attr_or_missing(response, n[N::request_attr]);
    nb::object body = request.is_valid() ? attr_or_missing(request, n[N::body]) : nb::object();
    if (body.is_valid() && (PyBytes_Check(body.ptr()) || PyUnicode_Check(body.ptr()))) {
        const Py_ssize_t size = PyObject_Size(body.ptr());
        if (size < 0) throw_current();
        return size;
    }
    const Py_ssize_t length = PyObject_Size(message.ptr());
    if (length < 0) throw_current();
    return 12 * length + 128;
}

// Whether the answer is the client's own response with its body still to
// be read from the transport's own stream, as the client's own call gives
// it (stream=True). Told by the objects' own types, not the classes they
// claim.
bool body_streams_from_transport(nb::handle response, const Names& n) {
    nb::handle response_class = n[N::response_class];
    if (!PyType_Check(response_class.ptr()) ||
        !PyObject_TypeCheck(response.ptr(), reinterpret_cast<PyTypeObject*>(response_class.ptr()))) {
        return false;
    }
    if (!attr_or_missing(response, n[N::content_]).is(nb::handle(Py_False))) return false;  // read already
    nb::object raw = attr_or_missing(response, n[N::raw]);
    return raw.is_valid() && type_of(raw).is(n[N::raw_class]);
}

// The body, read from the transport's stream as it arrives and decoded as
// it is read, then kept on the response as its own reading would have kept
// it, so that json() decodes it with the response's encoding rules. False
// when it grows past `limit` bytes or is not complete by the deadline.
bool read_streamed_body(nb::handle response, const Names& n, Clock::time_point deadline, Py_ssize_t limit) {
    nb::object read1 = get_attr(get_attr(response, n[N::raw]), n[N::read1]);
    nb::list chunks;
    PyObject* argv[] = {n[N::read_step].ptr(), Py_True};
    Py_ssize_t size = 0;
    for (;;) {
        if (Clock::now() >= deadline) return false;
        nb::object chunk = steal_or_throw(PyObject_Vectorcall(read1.ptr(), argv, 1, n[N::decode_content_kwnames].ptr()));
        const Py_ssize_t got = PyObject_Size(chunk.ptr());
        if (got < 0) throw_current();
        if (got == 0) break;
        size += got;
        if (size > limit) return false;
        chunks.append(chunk);
    }
    if (Clock::now() > deadline) return false;
    set_attr(response, n[N::content_], call_method(n[N::empty_bytes], n[N::join], chunks));
    set_attr(response, n[N::content_consumed], nb::handle(Py_True));
    return true;
}

// Whether the body of an answer read as the client reads it (its content:
// held already, or read now from whatever its raw is) stays within `limit`.
bool read_body_within(nb::handle response, const Names& n, Py_ssize_t limit) {
    nb::object held = attr_or_missing(response, n[N::content]);
    if (!held.is_valid() || !(PyBytes_Check(held.ptr()) || PyByteArray_Check(held.ptr()) ||
                              PyUnicode_Check(held.ptr()))) {
        return true;  // nothing there to measure: json() reads what there is
    }
    const Py_ssize_t size = PyObject_Size(held.ptr());
    if (size < 0) throw_current();
    return size <= limit;
}

// The text to log from a decoded answer: its member `api_field`, or the
// message when the answer is no JSON object or has no such member.
nb::object member_or_message(const Exchange& x, nb::handle answer, const Names& n) {
    if (!PyDict_Check(answer.ptr())) return x.message;
    return call_method(answer, n[N::get], x.api_field, x.message);
}

// The text to log from the answer of the client's own call, within the
// size limit. Unset when the body is too large or too late; an error status
// or a body that is no JSON raises.
nb::object own_answer_text(const Exchange& x, nb::handle response, const Names& n) {
    const bool streams = body_streams_from_transport(response, n);
    call_method(response, n[N::raise_for_status]);
    const Py_ssize_t limit = std::max(answer_size_floor, answer_size_factor * sent_size(response, x.message, n));
    if (streams ? !read_streamed_body(response, n, x.deadline, limit) : !read_body_within(response, n, limit)) {
        return {};
    }
    return member_or_message(x, call_method(response, n[N::json]), n);
}

// The text to log from an application's double: its answer is the
// application's own object, read through raise_for_status() and json() and
// nothing else.
nb::object double_answer_text(const Exchange& x, nb::handle response, const Names& n) {
    call_method(response, n[N::raise_for_status]);
    return member_or_message(x, call_method(response, n[N::json]), n);
}

// What the hook reads.
enum class HookName { requests, status_code, close, exceptions, http_error, response_kwnames, count };
using HookNames = Table<HookName>;

// The hardened request's response hook, hooks={"response": ...} (self: the
// hook's names): a redirect fails the request as an error status does. It
// runs before the client handles the redirect, which would otherwise read
// the whole body of the answer to prepare the next request, and follow it.
PyObject* refuse_redirect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    using H = HookName;
    try {
        HookNames n(self, "the redirect hook's");
        if (nargs < 1) raise(PyExc_TypeError, "the response hook takes the response");
        nb::handle response = args[0];
        nb::object status_code = get_attr(response, n[H::status_code]);
        const long status = PyLong_AsLong(status_code.ptr());
        if (status == -1 && PyErr_Occurred()) throw_current();
        if (status < 300 || status >= 400) Py_RETURN_NONE;
        call_method(response, n[H::close]);
        nb::object http_error = get_attr(get_attr(n[H::requests], n[H::exceptions]), n[H::http_error]);
        nb::object text =
            steal_or_throw(PyUnicode_FromFormat("%ld redirect not followed: the text goes only to api_url", status));
        PyObject* argv[] = {text.ptr(), response.ptr()};
        nb::object error =
            steal_or_throw(PyObject_Vectorcall(http_error.ptr(), argv, 1, n[H::response_kwnames].ptr()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return nullptr;
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

PyMethodDef refuse_redirect_def = {"_refuse_redirect",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(refuse_redirect)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

nb::object make_exchange_names(nb::handle requests) {
    using H = HookName;
    nb::object hook_names = HookNames::make({
        {H::requests, requests},
        {H::status_code, "status_code"},
        {H::close, "close"},
        {H::exceptions, "exceptions"},
        {H::http_error, "HTTPError"},
        {H::response_kwnames, nb::make_tuple(nb::str("response"))},
    });
    nb::object refuse_redirect_hook =
        steal_or_throw(PyCFunction_NewEx(&refuse_redirect_def, hook_names.ptr(), nullptr));
    nb::object types = nb::module_::import_("types");
    nb::object modules = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(Own::count)));
    nb::object codes = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(Own::count)));
    for (std::size_t i = 0; i < std::size(client_functions); ++i) {
        nb::object module = nb::module_::import_(client_functions[i].module);
        PyTuple_SetItem(modules.ptr(), static_cast<Py_ssize_t>(i), module.release().ptr());
        PyList_SetItem(codes.ptr(), static_cast<Py_ssize_t>(i), nb::none().release().ptr());
    }
    nb::object names = Names::make({
        {N::requests, requests},
        {N::function_type, nb::object(types.attr("FunctionType"))},
        {N::method_type, nb::object(types.attr("MethodType"))},
        {N::response_class, nb::object(nb::module_::import_("requests.models").attr("Response"))},
        {N::raw_class, nb::object(nb::module_::import_("urllib3.response").attr("HTTPResponse"))},
        {N::refuse_redirect, refuse_redirect_hook},
        {N::client_modules, modules},
        {N::own_codes, codes},
        {N::post, "post"},
        {N::request, "request"},
        {N::sessions, "sessions"},
        {N::session, "Session"},
        {N::send, "send"},
        {N::dispatch_hook, "dispatch_hook"},
        {N::prepare_request, "prepare_request"},
        {N::merge_environment_settings, "merge_environment_settings"},
        {N::code, "__code__"},
        {N::globals, "__globals__"},
        {N::func, "__func__"},
        {N::self_, "__self__"},
        {N::wrapped, "__wrapped__"},
        {N::flags, "co_flags"},
        {N::json, "json"},
        {N::timeout, "timeout"},
        {N::stream, "stream"},
        {N::hooks, "hooks"},
        {N::response, "response"},
        {N::text, "text"},
        {N::entities, "entities"},
        {N::raise_for_status, "raise_for_status"},
        {N::raw, "raw"},
        {N::read1, "read1"},
        {N::decode_content_kwnames, nb::make_tuple(nb::str("decode_content"))},
        {N::content_, "_content"},
        {N::content_consumed, "_content_consumed"},
        {N::content, "content"},
        {N::request_attr, "request"},
        {N::body, "body"},
        {N::get, "get"},
        {N::close, "close"},
        {N::empty_bytes, nb::bytes("")},
        {N::join, "join"},
        {N::read_step, nb::int_(body_read_step)},
        {N::api_url, "api_url"},
        {N::api_field, "api_field"},
        {N::email_address, "EMAIL_ADDRESS"},
        {N::id_ktp, "ID_KTP"},
        {N::id_npwp, "ID_NPWP"},
        {N::phone_number, "PHONE_NUMBER"},
    });
    Names n(names);
    for (std::size_t i = 0; i < std::size(client_functions); ++i) own_code(static_cast<Own>(i), n);
    return names;
}

Exchange::Exchange(nb::handle names_, nb::handle requests, nb::handle handler, nb::handle message_,
                   nb::handle service_, Clock::time_point deadline_)
    : names(nb::borrow(names_)), message(nb::borrow(message_)), service(nb::borrow(service_)), deadline(deadline_) {
    Names n(names);
    post = get_attr(requests, n[N::post]);
    args = nb::make_tuple(get_attr(handler, n[N::api_url]));
    api_field = get_attr(handler, n[N::api_field]);
    nb::list entities;  // a new list for every request
    for (N entity : {N::email_address, N::id_ktp, N::id_npwp, N::phone_number}) entities.append(n[entity]);
    nb::dict body;
    body[n[N::text]] = message;
    body[n[N::entities]] = entities;
    nb::dict kw;
    kw[n[N::json]] = body;
    kw[n[N::timeout]] = 3;
    own_call = clients_own_call(post, n);
    if (own_call) {
        nb::dict hooks;
        hooks[n[N::response]] = n[N::refuse_redirect];
        kw[n[N::stream]] = true;
        kw[n[N::hooks]] = hooks;
    }
    kwargs = std::move(kw);
}

// Any failure (the service cannot be reached, a redirect, an error status,
// an answer too slow, too large or not decodable, an error of the HTTP
// client of whatever kind, memory running out on the answer) leaves no
// text, silently: nobody is there to hear it. An error that is no Exception
// (an interrupt, an exit that a double of the client raises) is kept for
// the log call, as if the request were made on its thread.
void Exchange::work() {
    Names n(names);
    nb::object response;
    try {
        response = steal_or_throw(PyObject_Call(post.ptr(), args.ptr(), kwargs.ptr()));
        text = own_call ? own_answer_text(*this, response, n) : double_answer_text(*this, response, n);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            interrupt = nb::steal(PyErr_GetRaisedException());
        }
    } catch (...) {
        // memory ran out on the answer: no text
    }
    if (own_call && response.is_valid()) {
        try {
            call_method(response, n[N::close]);
        } catch (nb::python_error&) {
            // the connection goes back or away with the response
        }
    }
}

// An answer however late: the service answers again.
void Exchange::ended_unwaited() {
    if (text.is_valid()) service_heard_from(service);
}

}  // namespace zunt::logger::ner
