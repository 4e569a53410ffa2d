"""Python code that acts only inside a given call, a signal handler's or
another thread's, for the tests of what the bulk functions do when Python
code runs at their check points.

A timer armed before a call may fire before the call starts, or after it
ends, however short its delay: on a loaded machine nothing says when, nor
when another thread gets its turn.  So the timer here fires again and again
(the thread keeps trying), and the code acts only while one of the watched C
functions runs, which a profile function tells it (the runtime reports each
call of a C function to it, and each return).  A test then repeats its call
until the code has acted in it; whether the test passes never depends on
when the timer fired or the thread ran.
"""

import contextlib
import itertools
import signal
import sys
import threading

INTERVAL = 0.0005  # seconds between two firings of the timer


def watching(functions):
    """A profile function that keeps `inside[0]` true exactly while one of
    `functions` runs, and the list `inside`."""
    inside = [False]

    def profile(frame, event, arg):
        if event == "c_call" and arg in functions:
            inside[0] = True
        elif event in ("c_return", "c_exception") and arg in functions:
            inside[0] = False

    return profile, inside


class Landings(list):
    """The results of the actions that landed; `rearm()` watches again
    after the profile function was unset."""


@contextlib.contextmanager
def acting_inside(functions, action):
    """Within the block, SIGALRM fires every INTERVAL and runs `action()`
    each time it lands while one of `functions` runs.  Yields the list of
    the actions' results, one entry a landing (an action that raises
    leaves none: its exception propagates from the call)."""
    profile, inside = watching(functions)
    landed = Landings()

    def handler(signum, frame):
        # A handler run by the profile function itself (at its entry) is
        # not inside the call, whatever the flag says at that moment; nor is
        # one after the runtime unset the profile function, which it does
        # when that function raises (the flag then stays as it was).
        if (
            inside[0]
            and sys.getprofile() is profile
            and frame is not None
            and frame.f_code is not profile.__code__
        ):
            landed.append(action())

    def rearm():
        inside[0] = False
        sys.setprofile(profile)

    landed.rearm = rearm
    old = signal.signal(signal.SIGALRM, handler)
    sys.setprofile(profile)
    signal.setitimer(signal.ITIMER_REAL, INTERVAL, INTERVAL)
    try:
        yield landed
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.setprofile(None)
        signal.signal(signal.SIGALRM, old)


@contextlib.contextmanager
def acting_from_thread(functions, action):
    """The same from another thread, which runs `action()` (at most once a
    turn) whenever it gets a turn while one of `functions` runs in this
    one.  An exception of the action is raised here when the block ends."""
    profile, inside = watching(functions)
    landed, errors = [], []
    stop = threading.Event()

    def run():
        while not stop.is_set():
            if inside[0]:
                try:
                    landed.append(action())
                except Exception as exc:  # noqa: BLE001 - raised in the test's thread
                    errors.append(exc)
                    return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # turns often, so that many land in a call
    thread = threading.Thread(target=run)
    sys.setprofile(profile)
    thread.start()
    try:
        yield landed
    finally:
        stop.set()
        thread.join()
        sys.setprofile(None)
        sys.setswitchinterval(interval)
    if errors:
        raise errors[0]


MAX_ATTEMPTS = 10_000  # a handler that never lands in a call is a failure, not a hang


class Interrupted(Exception):
    """What the handler of `interrupted_call` raises."""


def _interrupt():
    raise Interrupted


def interrupted_call(functions, make, call):
    """Calls `call(make())` until a signal handler that raises lands inside
    one of `functions`; gives the alphabet of that call and the item k of
    its note "at item k"."""
    with acting_inside(functions, _interrupt) as landings:
        for attempt in itertools.count():
            assert attempt < MAX_ATTEMPTS, "the handler never ran inside the call"
            a = make()
            try:
                call(a)
            except Interrupted as exc:
                if _through_the_profile_function(exc):
                    landings.rearm()
                    continue
                [note] = exc.__notes__
                return a, int(note.removeprefix("at item "))


def _through_the_profile_function(exc):
    """Whether `exc` was raised by a handler run at the entry of the profile
    function, as it is called for the watched function's return: the
    runtime can hand such a handler its caller's frame rather than the
    profile function's (seen under the sanitizer build, whose calls are
    slow), and the call has ended by then.  The runtime then unsets the
    profile function, which raised."""
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == "profile" and code.co_filename == __file__:
            return True
        tb = tb.tb_next
    return False
