"""Fixtures shared by the tests of the hub and the client."""
import pytest

from fake_vela_device import FakeController
from hand_clock import HandClock


@pytest.fixture
def controller():
    device = FakeController()
    yield device
    device.close()


@pytest.fixture
def clock(controller):
    """A hand-moved clock facing the controller, for the test's hub to run on."""
    return HandClock(controller)
