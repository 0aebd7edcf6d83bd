#include "runtime/deadline_call.hpp"

#include "runtime/host.hpp"
#include "runtime/lifecycle.hpp"

#include <algorithm>
#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <new>
#include <utility>
#include <vector>

namespace zunt::rt {

// The host's own lock, closed when made. Freed by whichever thread lets go
// of it last, with or without the GIL.
struct OwnLock {
    OwnLock() : lock(PyThread_allocate_lock()) {
        if (lock == nullptr) throw std::bad_alloc();
        PyThread_acquire_lock(lock, NOWAIT_LOCK);
    }
    ~OwnLock() {
        PyThread_acquire_lock(lock, NOWAIT_LOCK);
        PyThread_release_lock(lock);
        PyThread_free_lock(lock);
    }
    OwnLock(const OwnLock&) = delete;
    OwnLock& operator=(const OwnLock&) = delete;
    PyThread_type_lock lock;
};

namespace {

double seconds_until(Clock::time_point when) {
    return std::max(0.0, std::chrono::duration<double>(when - Clock::now()).count());
}

nb::object host_module(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

// Calls under way in this process (on a thread of a lane, or made by their
// caller itself), so that code that asks whether it runs one is answered at
// once while there is none. Counted with the GIL held; in the child of a
// fork none runs.
int calls_running = 0;
pid_t calls_pid = 0;

int& running_here() {
    if (calls_pid != process_id()) {
        calls_pid = process_id();
        calls_running = 0;
    }
    return calls_running;
}

class Running {
public:
    Running() { ++running_here(); }
    ~Running() { --running_here(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// ---------------------------------------------------------------------------
// Where a worker's thread runs a call: on the CPU its caller runs on, where
// the caller has just left what the call reads warm in the caches, and where
// the caller is woken again once it has ended, without a wake-up across CPUs
// (costly, on a virtual machine most of all) and with the caches still warm
// for what the caller reads next. As it posts the call, the caller pins the
// idle worker's thread to its CPU, and keeps itself there while it sleeps;
// the thread, once running there, takes back the CPUs it had before the
// call's work begins, so that threads the work starts get those, and the
// caller takes back its own the moment it wakes. A thread that is the
// caller's own, or a greenlet's (under gevent, where many run on one
// thread), is not pinned, nor is one whose CPUs the caller's CPU is not
// among. What a thread takes back is the set of CPUs it had just before it
// was pinned, and only while it is still pinned as the lane left it: a set
// that someone else gave it meanwhile (the application, `taskset -p`) stays.

struct Placement {
#if defined(__linux__)
    pid_t tid = 0;   // the worker's thread, once it runs
    int cpu = -1;    // the CPU it is pinned to, or -1
    cpu_set_t own;   // its CPUs just before
#endif
};

#if defined(__linux__)
// The current thread's id, asked of the kernel once per thread (and again
// in the child of a fork).
pid_t current_tid() {
    thread_local pid_t tid = 0;
    thread_local pid_t in = 0;
    if (in != process_id()) {
        in = process_id();
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return tid;
}

// Pins the thread `tid` (0: the calling one) to `cpu` when it may run on
// that CPU and on others too; `own` gets the CPUs it had. True when pinned.
bool pin(pid_t tid, int cpu, cpu_set_t& own) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    if (sched_getaffinity(tid, sizeof own, &own) != 0 || CPU_COUNT(&own) < 2 || !CPU_ISSET(cpu, &own)) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(tid, sizeof one, &one) == 0;
}

// Gives the thread `tid` (0: the calling one), pinned to `cpu`, its CPUs
// `own` back, unless its set is no longer that one CPU.
void unpin(pid_t tid, int cpu, const cpu_set_t& own) {
    cpu_set_t now;
    if (sched_getaffinity(tid, sizeof now, &now) != 0 || CPU_COUNT(&now) != 1 || !CPU_ISSET(cpu, &now)) return;
    sched_setaffinity(tid, sizeof own, &own);
}
#endif

void note_placement(Placement& p) {
#if defined(__linux__)
    p.tid = current_tid();
#else
    (void)p;
#endif
}

// True when the worker was pinned to the caller's CPU.
bool pin_to_caller(Placement& p) {
#if defined(__linux__)
    if (p.tid == 0 || p.tid == current_tid()) return false;
    const int cpu = sched_getcpu();
    if (!pin(p.tid, cpu, p.own)) return false;
    p.cpu = cpu;
    return true;
#else
    (void)p;
    return false;
#endif
}

// On the worker's thread: its own CPUs back.
void unpin_worker(Placement& p) {
#if defined(__linux__)
    if (p.cpu < 0) return;
    unpin(0, std::exchange(p.cpu, -1), p.own);
#else
    (void)p;
#endif
}

// The calling thread kept on its CPU for the length of the scope, its own
// CPUs back after. Made and ended without the GIL.
class StayHere {
public:
    explicit StayHere(bool wanted) {
#if defined(__linux__)
        if (!wanted) return;
        const int cpu = sched_getcpu();
        if (pin(0, cpu, own_)) cpu_ = cpu;
#else
        (void)wanted;
#endif
    }
    ~StayHere() {
#if defined(__linux__)
        if (cpu_ >= 0) unpin(0, cpu_, own_);
#endif
    }
    StayHere(const StayHere&) = delete;
    StayHere& operator=(const StayHere&) = delete;

private:
#if defined(__linux__)
    int cpu_ = -1;
    cpu_set_t own_;
#endif
};

// ---------------------------------------------------------------------------
// Gates: a lock that one thread waits on and another opens (releases),
// closed (held) when made. Over the host's own lock where the threading
// module makes such locks, waited on and opened with the GIL released, so
// that the thread woken finds the GIL free; over a lock of the threading
// module otherwise (gevent's, under its patches), through its methods.

// Whether the threading module makes the host's own locks now (unpatched).
bool threading_makes_own_locks(nb::handle threading) {
    nb::object sample = call_method(threading, "Lock");
    nb::object module = attr_or_missing(type_of(sample), "__module__");
    return module.is_valid() && PyUnicode_Check(module.ptr()) &&
           PyUnicode_CompareWithASCIIString(module.ptr(), "_thread") == 0;
}

Gate closed_gate(bool own, nb::handle threading) {
    Gate gate;
    if (own) {
        gate.own = std::make_shared<OwnLock>();
        return gate;
    }
    gate.host = call_method(threading, "Lock");
    call_method(gate.host, "acquire");
    return gate;
}

bool is_set(const Gate& gate) { return gate.own != nullptr || gate.host.is_valid(); }

constexpr PY_TIMEOUT_T micros(double seconds) { return static_cast<PY_TIMEOUT_T>(seconds * 1e6); }

// Opens `open` (when given), then waits for `wait` to be opened, for at most
// `seconds`; with the GIL released for both where the gates are the host's
// own, and then (`stay`) on the CPU the thread runs on. A signal that
// interrupts the wait runs its handlers here; an error they raise (or the
// threading module's lock raises as it waits) is thrown as a WaitError.
// True when `wait` was opened.
bool hand_over(Gate* open, Gate& wait, double seconds, bool interruptible, bool stay = false) {
    if (open != nullptr && open->host.is_valid()) call_method(open->host, "release");
    if (wait.own == nullptr) {
        if (open != nullptr && open->own != nullptr) PyThread_release_lock(open->own->lock);
        try {
            return truthy(call_method(wait.host, "acquire", nb::handle(Py_True), nb::float_(seconds)));
        } catch (nb::python_error& e) {
            throw WaitError(std::move(e));
        }
    }
    PyLockStatus status;
    Py_BEGIN_ALLOW_THREADS
    {
        StayHere here(stay);
        if (open != nullptr && open->own != nullptr) PyThread_release_lock(open->own->lock);
        status = PyThread_acquire_lock_timed(wait.own->lock, std::max<PY_TIMEOUT_T>(micros(seconds), 1),
                                             interruptible);
    }
    Py_END_ALLOW_THREADS
    if (status == PY_LOCK_INTR && PyErr_CheckSignals() != 0) throw WaitError(nb::python_error());
    return status == PY_LOCK_ACQUIRED;
}

// Opens the gate, with the GIL held.
void open_gate(Gate& gate) {
    if (gate.own != nullptr) {
        PyThread_release_lock(gate.own->lock);
    } else if (gate.host.is_valid()) {
        try {
            call_method(gate.host, "release");
        } catch (nb::python_error&) {
            // a lock held since the gate was made: cannot fail
        }
    }
}

// ---------------------------------------------------------------------------
// Lanes and their threads

struct Lane {
    PyObject ob_base;
    PyObject* thread_name;    // str
    PyObject* idle;           // list of the Workers waiting for a call
    PyObject* threading;      // the module, whose Thread and Lock are read at each use
    PyObject* copy_context;   // contextvars.copy_context
    PyObject* is_finalizing;  // sys.is_finalizing
    int capacity;
    int held;               // places held: threads with a call posted to them, running or about to
    double idle_seconds;
    pid_t pid;              // the process whose threads these are
    std::vector<Gate>* waiting;  // the gates of the callers that wait for a place, the longest waiting first
};

struct Worker {
    PyObject ob_base;
    PyObject* lane;
    PyObject* posted;  // the capsule of the call posted to the worker, or null
    Gate* wake;        // opened by the caller that posts a call to it
    bool own_locks;    // its gates are the host's own locks
    Placement* placement;
};

PyTypeObject* lane_type = nullptr;
PyTypeObject* worker_type = nullptr;
PyObject* name_run = nullptr;

Lane* as_lane(PyObject* obj) { return reinterpret_cast<Lane*>(obj); }
Worker* as_worker(PyObject* obj) { return reinterpret_cast<Worker*>(obj); }

int Lane_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_lane(self)->thread_name);
    Py_VISIT(as_lane(self)->idle);
    Py_VISIT(as_lane(self)->threading);
    Py_VISIT(as_lane(self)->copy_context);
    Py_VISIT(as_lane(self)->is_finalizing);
    return 0;
}

int Lane_clear(PyObject* self) {
    Py_CLEAR(as_lane(self)->thread_name);
    Py_CLEAR(as_lane(self)->idle);
    Py_CLEAR(as_lane(self)->threading);
    Py_CLEAR(as_lane(self)->copy_context);
    Py_CLEAR(as_lane(self)->is_finalizing);
    return 0;
}

void Lane_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Lane_clear(self);
    delete std::exchange(as_lane(self)->waiting, nullptr);
    free_instance(self);
}

PyObject* Lane_repr(PyObject* self) {
    Lane* lane = as_lane(self);
    return PyUnicode_FromFormat("<lane %R: %d of %d threads held>", lane->thread_name, lane->held, lane->capacity);
}

PyType_Slot lane_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Lane_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Lane_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Lane_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Lane_repr)},
    {0, nullptr},
};

PyType_Spec lane_spec = {
    "zunt_core._lane", sizeof(Lane), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lane_slots,
};

int Worker_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_worker(self)->lane);
    Py_VISIT(as_worker(self)->posted);
    return 0;
}

int Worker_clear(PyObject* self) {
    Py_CLEAR(as_worker(self)->lane);
    Py_CLEAR(as_worker(self)->posted);
    return 0;
}

// The last reference goes with the thread's end (or, for a worker whose
// thread never started, with its caller's): nobody waits on its gate.
void Worker_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Worker_clear(self);
    delete std::exchange(as_worker(self)->wake, nullptr);
    delete std::exchange(as_worker(self)->placement, nullptr);
    free_instance(self);
}

PyType_Slot worker_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Worker_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Worker_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Worker_clear)},
    {0, nullptr},
};

PyType_Spec worker_spec = {
    "zunt_core._lane_worker", sizeof(Worker), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    worker_slots,
};

// In the child of a fork none of the lane's threads runs, and no other
// caller waits: the lane starts afresh, its places free.
void renew_after_fork(Lane* lane) {
    if (lane->pid == process_id()) return;
    PyObject* idle = PyList_New(0);
    if (idle == nullptr) throw_current();
    Py_XDECREF(std::exchange(lane->idle, idle));
    lane->waiting->clear();
    lane->held = 0;
    lane->pid = process_id();
}

// Takes an idle worker of the lane (the one idle the shortest), or null.
nb::object take_idle(Lane* lane) {
    const Py_ssize_t n = PyList_Size(lane->idle);
    if (n <= 0) return {};
    nb::object worker = nb::borrow(PyList_GetItem(lane->idle, n - 1));
    if (PyList_SetSlice(lane->idle, n - 1, n, nullptr) != 0) throw_current();
    return worker;
}

// Takes the worker off the lane's idle list, where it is.
void leave_idle(Lane* lane, PyObject* worker) {
    const Py_ssize_t n = PyList_Size(lane->idle);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GetItem(lane->idle, i) == worker) {
            if (PyList_SetSlice(lane->idle, i, i + 1, nullptr) != 0) PyErr_Clear();
            return;
        }
    }
}

bool same_gate(const Gate& a, const Gate& b) { return a.own == b.own && a.host.is(b.host); }

// Opens the gate of the caller that has waited longest for a place, when a
// place is free.
void wake_waiting(Lane* lane) {
    if (lane->pid != process_id() || lane->held >= lane->capacity || lane->waiting->empty()) return;
    Gate gate = lane->waiting->front();
    lane->waiting->erase(lane->waiting->begin());
    open_gate(gate);
}

// The place of a call posted to a worker is the lane's until the worker is
// done with it; then it goes to the caller that has waited longest for one.
void free_place(Lane* lane) {
    if (lane->pid == process_id() && lane->held > 0) --lane->held;
    wake_waiting(lane);
}

// A caller's wait for a place of the lane, on a gate of its own, listed on
// the lane while it waits; freeing a place takes it off the list and opens
// it. A caller leaving without the place its gate was opened for hands the
// opening on.
class PlaceWait {
public:
    explicit PlaceWait(Lane* lane)
        : lane_(lane), gate_(closed_gate(threading_makes_own_locks(lane->threading), lane->threading)) {}
    ~PlaceWait() {
        auto& waiting = *lane_->waiting;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (same_gate(*it, gate_)) {
                waiting.erase(it);
                return;
            }
        }
        if (!taken_) wake_waiting(lane_);
    }
    PlaceWait(const PlaceWait&) = delete;
    PlaceWait& operator=(const PlaceWait&) = delete;

    // Waits for at most `seconds` for its gate to be opened; an error of the
    // wait is thrown as a WaitError.
    void wait(double seconds) {
        auto& waiting = *lane_->waiting;
        bool listed = false;
        for (const Gate& g : waiting) listed = listed || same_gate(g, gate_);
        if (!listed) waiting.push_back(gate_);
        hand_over(nullptr, gate_, seconds, true);
    }

    void taken() { taken_ = true; }

private:
    Lane* lane_;
    Gate gate_;
    bool taken_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// One call, between its caller and the thread that runs it

struct ErrandRun {
    static constexpr const char* capsule_name = "zunt_core.errand";

    static std::shared_ptr<Errand>& of(PyObject* capsule) {
        return *static_cast<std::shared_ptr<Errand>*>(PyCapsule_GetPointer(capsule, capsule_name));
    }

    static void free_capsule(PyObject* capsule) {
        delete static_cast<std::shared_ptr<Errand>*>(PyCapsule_GetPointer(capsule, capsule_name));
    }

    static nb::object capsule(std::shared_ptr<Errand> errand) {
        auto* held = new std::shared_ptr<Errand>(std::move(errand));
        PyObject* capsule = PyCapsule_New(held, capsule_name, free_capsule);
        if (capsule == nullptr) {
            delete held;
            throw_current();
        }
        return nb::steal(capsule);
    }

    // What context.run calls: the work, its errors dropped.
    static PyObject* run_work(PyObject* capsule, PyObject*) {
        try {
            of(capsule)->work();
        } catch (...) {
            translate_exception();
            PyErr_Clear();
        }
        Py_RETURN_NONE;
    }

    static inline PyMethodDef run_work_def = {"_errand", run_work, METH_NOARGS, nullptr};

    // Runs the work of a call in its context, unless its caller took it back
    // before it began; then ends it.
    static void run(nb::handle capsule) {
        Errand& e = *of(capsule.ptr());
        if (e.stage_ == Errand::Stage::dropped) return;
        e.stage_ = Errand::Stage::running;
        {
            Running running;
            PyObject* body = PyCFunction_NewEx(&run_work_def, capsule.ptr(), nullptr);
            PyObject* argv[] = {e.context_.ptr(), body};
            PyObject* ran = body != nullptr ? PyObject_VectorcallMethod(name_run, argv, 2, nullptr) : nullptr;
            Py_XDECREF(body);
            if (ran == nullptr) PyErr_Clear();  // memory ran out: the work did not run
            Py_XDECREF(ran);
        }
        e.stage_ = Errand::Stage::ended;
        e.in_time_ = e.waited_ && Clock::now() <= e.deadline_;
        if (!e.waited_) {
            try {
                e.ended_unwaited();
            } catch (...) {
                translate_exception();
                PyErr_Clear();
            }
        }
    }

    // The call made by its caller itself, on its own thread under the
    // lane's name.
    static Waited run_here(nb::handle thread_name, nb::handle capsule) {
        {
            ThreadNamed named(thread_name);
            run(capsule);
        }
        return of(capsule.ptr())->in_time_ ? Waited::in_time : Waited::late;
    }

    // The caller stops waiting: what the call has come to.
    static Waited stop_waiting(Errand& e) {
        if (e.stage_ == Errand::Stage::ended) return e.in_time_ ? Waited::in_time : Waited::late;
        e.waited_ = false;
        if (e.stage_ == Errand::Stage::waiting) e.stage_ = Errand::Stage::dropped;
        return Waited::given_up;
    }

    // The caller's wait for its call, until the deadline or until the call
    // has ended, or was handed back undone by a thread that ends. `wake`:
    // the gate of the idle worker it was posted to, opened first; `stay`:
    // that worker was pinned to the caller's CPU.
    static void wait(Errand& e, Gate* wake, bool stay) {
        while (e.stage_ != Errand::Stage::ended && e.stage_ != Errand::Stage::dropped) {
            const double left = seconds_until(e.deadline_);
            if (left <= 0 && wake == nullptr) return;
            hand_over(std::exchange(wake, nullptr), e.done_, left, true, stay);
        }
    }

    // The gate of the call, of the worker's kind, made before the worker can
    // run it.
    static void close_done(Errand& e, bool own_locks, nb::handle threading) {
        e.done_ = closed_gate(own_locks, threading);
    }

    // The gate of a call that has ended (or was dropped), for the worker to
    // open; the worker keeps it past the call itself.
    static Gate done_of(nb::handle capsule) { return of(capsule.ptr())->done_; }

    static void prepare(Errand& e, Clock::time_point deadline, nb::handle copy_context) {
        e.deadline_ = deadline;
        e.context_ = call(copy_context);
    }
};

namespace {

// What a worker's thread runs: the calls posted to it, one after the other,
// until none has come for the lane's idle time. After each it opens the
// call's gate and waits on its own, in one step without the GIL.
PyObject* worker_main(PyObject* self, PyObject*) {
    Worker* w = as_worker(self);
    nb::object keep = nb::borrow(self);
    note_placement(*w->placement);
    try {
        for (;;) {
            Gate done;
            if (w->posted != nullptr) {
                unpin_worker(*w->placement);
                nb::object capsule = nb::steal(std::exchange(w->posted, nullptr));
                ErrandRun::run(capsule);
                done = ErrandRun::done_of(capsule);
                capsule.reset();
                Lane* lane = as_lane(w->lane);
                free_place(lane);
                if (lane->pid != process_id()) break;
                if (PyList_Append(lane->idle, self) != 0) {
                    open_gate(done);
                    throw_current();
                }
            }
            const bool woken = hand_over(is_set(done) ? &done : nullptr, *w->wake, as_lane(w->lane)->idle_seconds,
                                         false);
            if (w->posted == nullptr && !woken) {
                // Idle for the lane's idle time: no caller took this worker
                // (a caller takes it off the list as it posts to it).
                leave_idle(as_lane(w->lane), self);
                break;
            }
            // Woken with nothing posted: the opening of a post that came as
            // the wait before ended. It waits again.
        }
    } catch (...) {
        translate_exception();
        PyErr_Clear();
        // The thread ends: its place and a call posted to it are given back.
        Lane* lane = as_lane(w->lane);
        leave_idle(lane, self);
        if (w->posted != nullptr) {
            nb::object capsule = nb::steal(std::exchange(w->posted, nullptr));
            ErrandRun::stop_waiting(*ErrandRun::of(capsule.ptr()));
            Gate done = ErrandRun::done_of(capsule);
            open_gate(done);
            free_place(lane);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef worker_main_def = {"_lane_worker", worker_main, METH_NOARGS, nullptr};

// A new worker, its first call posted to it, on a thread of its own. Unset
// where the host starts no thread now.
nb::object start_worker(Lane* lane, nb::handle capsule, bool own_locks) {
    nb::object worker = new_instance(worker_type);
    Worker* w = as_worker(worker.ptr());
    w->lane = Py_NewRef(reinterpret_cast<PyObject*>(lane));
    w->wake = new Gate(closed_gate(own_locks, lane->threading));
    w->placement = new Placement();
    w->own_locks = own_locks;
    w->posted = Py_NewRef(capsule.ptr());
    nb::object target = steal_or_throw(PyCFunction_NewEx(&worker_main_def, worker.ptr(), nullptr));
    nb::object thread = nb::handle(lane->threading).attr("Thread")(nb::arg("target") = target,
                                                                   nb::arg("name") = nb::handle(lane->thread_name),
                                                                   nb::arg("daemon") = true);
    if (start_thread(thread)) return worker;
    Py_CLEAR(w->posted);
    return {};
}

// Takes a place of the lane, waiting for one to be freed until the
// deadline when none is free.
bool take_place(Lane* lane, Clock::time_point deadline) {
    if (lane->held >= lane->capacity) {
        PlaceWait wait(lane);
        do {
            const double left = seconds_until(deadline);
            if (left <= 0) return false;
            wait.wait(left);
            renew_after_fork(lane);
        } while (lane->held >= lane->capacity);
        wait.taken();
    }
    ++lane->held;
    return true;
}

}  // namespace

nb::object make_lane(nb::handle thread_name, int capacity, double idle_seconds) {
    init_lane_types();
    nb::object obj = new_instance(lane_type);
    Lane* lane = as_lane(obj.ptr());
    lane->thread_name = Py_NewRef(thread_name.ptr());
    lane->idle = PyList_New(0);
    if (lane->idle == nullptr) throw_current();
    lane->threading = host_module("threading").release().ptr();
    lane->copy_context = nb::object(host_module("contextvars").attr("copy_context")).release().ptr();
    lane->is_finalizing = nb::object(host_module("sys").attr("is_finalizing")).release().ptr();
    lane->capacity = capacity;
    lane->idle_seconds = idle_seconds;
    lane->pid = process_id();
    lane->waiting = new std::vector<Gate>();
    return obj;
}

Waited run_within(nb::handle lane_obj, std::shared_ptr<Errand> errand, Clock::time_point deadline) {
    Lane* lane = as_lane(lane_obj.ptr());
    Errand& e = *errand;
    ErrandRun::prepare(e, deadline, lane->copy_context);
    nb::object capsule = ErrandRun::capsule(std::move(errand));
    renew_after_fork(lane);
    if (truthy(call(lane->is_finalizing))) return ErrandRun::run_here(lane->thread_name, capsule);
    if (!take_place(lane, deadline)) return ErrandRun::stop_waiting(e);
    nb::object worker;  // held for the wait, with its gate
    Gate* wake = nullptr;
    bool stay = false;
    try {
        worker = take_idle(lane);
        if (worker.is_valid()) {
            Worker* w = as_worker(worker.ptr());
            ErrandRun::close_done(e, w->own_locks, lane->threading);
            w->posted = Py_NewRef(capsule.ptr());
            // A worker that waits on the threading module's locks is a
            // greenlet of a thread that others run on too: never pinned.
            stay = w->own_locks && pin_to_caller(*w->placement);
            wake = w->wake;
        } else {
            const bool own_locks = threading_makes_own_locks(lane->threading);
            ErrandRun::close_done(e, own_locks, lane->threading);
            if (!start_worker(lane, capsule, own_locks).is_valid()) {
                free_place(lane);
                return ErrandRun::run_here(lane->thread_name, capsule);
            }
        }
    } catch (...) {
        free_place(lane);
        throw;
    }
    try {
        ErrandRun::wait(e, wake, stay);
    } catch (...) {
        ErrandRun::stop_waiting(e);
        throw;
    }
    return ErrandRun::stop_waiting(e);
}

bool on_lane_thread(nb::handle thread_name) {
    if (running_here() == 0) return false;
    return current_thread_named(thread_name);
}

void init_lane_types() {
    if (lane_type != nullptr) return;
    if (name_run == nullptr) name_run = immortal_name("run");
    PyObject* worker = PyType_FromSpec(&worker_spec);
    if (worker == nullptr) throw_current();
    PyObject* lane = PyType_FromSpec(&lane_spec);
    if (lane == nullptr) {
        Py_DECREF(worker);
        throw_current();
    }
    worker_type = reinterpret_cast<PyTypeObject*>(worker);
    lane_type = reinterpret_cast<PyTypeObject*>(lane);
}

}  // namespace zunt::rt
