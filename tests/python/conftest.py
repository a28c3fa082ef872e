import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import tarnvik  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    return tarnvik.load()
