"""A signal handler that acts only inside a given call, for the tests of
what the bulk functions do when Python code runs at their check points.

A timer armed before a call may fire before the call starts, or after it
ends, however short its delay: on a loaded machine nothing says when.  So
the timer here fires again and again, and the handler acts only while one of
the watched C functions runs, which a profile function tells it (the
runtime reports each call of a C function to it, and each return).  A test
then repeats its call until the handler has acted in it; whether the test
passes never depends on when the timer fired.
"""

import contextlib
import signal
import sys

INTERVAL = 0.0005  # seconds between two firings of the timer


@contextlib.contextmanager
def acting_inside(functions, action):
    """Within the block, SIGALRM fires every INTERVAL and runs `action()`
    each time it lands while one of `functions` runs.  Yields the list of
    the actions' results, one entry a landing (an action that raises
    leaves none: its exception propagates from the call)."""
    inside = [False]
    landed = []

    def profile(frame, event, arg):
        if event == "c_call" and arg in functions:
            inside[0] = True
        elif event in ("c_return", "c_exception") and arg in functions:
            inside[0] = False

    def handler(signum, frame):
        # A handler run by the profile function itself (at its entry) is
        # not inside the call, whatever the flag says at that moment.
        if inside[0] and frame is not None and frame.f_code is not profile.__code__:
            landed.append(action())

    old = signal.signal(signal.SIGALRM, handler)
    sys.setprofile(profile)
    signal.setitimer(signal.ITIMER_REAL, INTERVAL, INTERVAL)
    try:
        yield landed
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.setprofile(None)
        signal.signal(signal.SIGALRM, old)
