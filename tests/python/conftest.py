"""Fixtures shared by the tests of the hub and the client."""
import pytest

from fake_vela_device import FakeController


@pytest.fixture
def controller():
    device = FakeController()
    yield device
    device.close()
