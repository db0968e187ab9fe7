"""Waiting for what a program under test shows, for the test scripts that drive whole
programs: a predicate asked every 50 ms until it holds or the time is up."""
import time

INTERVAL = 0.05


def wait_for(what, predicate, timeout, failure=AssertionError):
    """The predicate's first true value; asked once more when the time is up, then failure
    (an exception type, or a function making one) is raised with what was waited for."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(INTERVAL)
