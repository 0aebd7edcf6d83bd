// Threads that the host ends while they run our code.
//
// Once the host finalises, a daemon thread that asks for the GIL back (after
// a blocking call, or at any switch between threads) is ended with
// pthread_exit, which unwinds the thread's stack as a forced exception. The
// host's own C frames have nothing to run on the way. Ours would: each
// destructor, catch (...) and noexcept terminate handler of a C++ frame, run
// without a thread state, drops Python references, sets errors or calls into
// the host, and the process crashes or aborts on its way out.
//
// So every C++ frame of this module (ours and nanobind's, compiled in) is
// passed by a forced unwind the way the host's C frames are: the linker
// points the module's unwind tables at the personality routine below
// (-Wl,--wrap=__gxx_personality_v0), which lets such an unwind continue past
// the frame without looking at its handlers and hands every other exception
// to the C++ runtime's routine. The thread then ends as a thread of plain C
// frames would: the references its frames held leak, nothing else happens.
// A frame of ours holds no lock that outlives the GIL across a host call, so
// no lock of ours stays held.
//
// Ordinary exceptions are untouched: the routine costs one test of a flag
// per frame searched or cleaned up.
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code
__wrap___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                            _Unwind_Exception* exception, _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
