import threading

import pytest

import _kelto


def run_in_thread(fn):
    """Runs fn() on a new thread; returns what it returned or raised."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # PanicException derives from BaseException
            box["error"] = e

    th = threading.Thread(target=body)
    th.start()
    th.join()
    return box


@pytest.fixture
def scope():
    return _kelto.Scope()
