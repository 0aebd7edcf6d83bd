/*
 * Keeps one masking-service object per handler: a Python object, tracked by the garbage collector,
 * that holds the lane its exchanges run on, the service's health and the id of the process that
 * made it. init_service_type must run first, because it makes the type and the names that
 * service_of uses. service_of returns the handler's stored object, or makes and stores a new one.
 * Callers then read the health and the lane through health_of and lane_of.
 */
#include "zunt_core/logger/ner_service.shared.hpp"

#include "runtime/deadline_call.hpp"
#include "runtime/host.hpp"
#include "runtime/lifecycle.hpp"

#include <new>

namespace zunt::logger::ner {

using namespace rt;

namespace {

// Threads of a handler's lane: its exchange and one given up before it that
// still runs.
constexpr int lane_capacity = 2;
// A thread of the lane left idle this long ends.
constexpr double lane_idle_seconds = 3.0;


// ob_base comes first, so a PyObject* of this type can be cast to Service*. lane is an owned
// reference, released by Service_clear. health is built in place by make_service.
struct Service {
    PyObject ob_base;
    PyObject* lane;
    service::Health health;
    pid_t pid;
};

PyTypeObject* service_type = nullptr;
PyObject* thread_name = nullptr;
PyObject* attribute = nullptr;  // the handler's attribute that holds it

Service* as_service(PyObject* obj) { return reinterpret_cast<Service*>(obj); }

// Visiting the type is needed for a heap type. The lane is visited too, so that cycles through it
// can be collected.
int Service_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_service(self)->lane);
    return 0;
}

int Service_clear(PyObject* self) {
    Py_CLEAR(as_service(self)->lane);
    return 0;
}

// The object is untracked before its lane is cleared, so a collection never sees it half torn
// down.
void Service_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Service_clear(self);
    free_instance(self);
}

// The health state indexes states directly, so its value must stay within 0 to 2.
PyObject* Service_repr(PyObject* self) {
    static constexpr const char* states[] = {"closed", "asking again", "failing"};
    const auto state = static_cast<int>(as_service(self)->health.state());
    return PyUnicode_FromFormat("<NER service: %s, %R>", states[state], as_service(self)->lane);
}

PyType_Slot service_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Service_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Service_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Service_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Service_repr)},
    {0, nullptr},
};

// Python code cannot instantiate the type; only make_service creates instances.
PyType_Spec service_spec = {
    "zunt_core.logger.ner_pii_logger_handler._Service",
    sizeof(Service),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    service_slots,
};

// The lane is made before the instance, so a failure there leaves no half-built Service.
nb::object make_service(service::Health::Clock::duration pause) {
    nb::object lane = make_lane(thread_name, lane_capacity, lane_idle_seconds);
    nb::object obj = new_instance(service_type);
    Service* s = as_service(obj.ptr());
    new (&s->health) service::Health(pause);
    s->lane = lane.release().ptr();
    s->pid = process_id();
    return obj;
}

}  // namespace

void init_service_type() {
    if (service_type != nullptr) return;
    init_lane_types();
    if (thread_name == nullptr) thread_name = immortal_name("zunt_core NER exchange");
    if (attribute == nullptr) attribute = immortal_name("_zunt_ner_service");
    PyObject* tp = PyType_FromSpec(&service_spec);
    if (tp == nullptr) throw_current();
    service_type = reinterpret_cast<PyTypeObject*>(tp);
}

nb::handle exchange_thread_name() { return thread_name; }

// A stored service is reused only if its type and pid both match. In a forked child the pid
// differs (for example, 100 against 101), so the child gets a new lane and a fresh health.
nb::object service_of(nb::handle handler, service::Health::Clock::duration pause) {
    nb::object service = attr_or_missing(handler, nb::handle(attribute));
    if (service.is_valid() && Py_TYPE(service.ptr()) == service_type &&
        as_service(service.ptr())->pid == process_id()) {
        return service;
    }
    service = make_service(pause);
    set_attr(handler, attribute, service);
    return service;
}

service::Health& health_of(nb::handle service) { return as_service(service.ptr())->health; }

nb::handle lane_of(nb::handle service) { return as_service(service.ptr())->lane; }

void service_heard_from(nb::handle service) { health_of(service).heard_from(); }

}  // namespace zunt::logger::ner
