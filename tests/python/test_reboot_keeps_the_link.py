"""A lone simulated actuator rebooted again and again through its client, as a user does it: its
heartbeat time-out of 0 stored, turning under a speed command, then reboot() and a pause. The
restart must never cut the hub off: after each reboot the hub and the client are connected and
the next speed command is acknowledged. The device restarts between two firmware instances, and
a host that looked at the link in that moment once found it unplugged and gave it up silently."""
import _vela_pybind as v
from mock_group_hub import hub_on_mock_group

PORT = "COM_REBOOTED"
REBOOTS = 200
COMMANDED_RPM = 300.0
TURNING_S = 0.3
RESTART_S = 1.0
ACK_TIMEOUT_S = 0.1


def test_every_reboot_leaves_the_hub_and_client_connected(capfd):
    with hub_on_mock_group(f"{PORT}=VELA_K_330:a") as hub:
        device = v.get_mock_device(PORT).sim_instance
        client = v.VelaClientCpp(hub)
        assert client.connect()
        conf = client.pull_configuration()
        conf.heartbeat_timeout = type(conf.heartbeat_timeout)(0.0)
        client.push_configuration(conf, True)
        lost = []
        for reboot in range(REBOOTS):
            assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), ACK_TIMEOUT_S), reboot
            device.sleep_for(TURNING_S)
            client.reboot()
            device.sleep_for(RESTART_S)
            if not (hub.is_connected() and client.is_connected()):
                lost.append(reboot)
                break
        assert not lost, f"the link went down at reboot {lost[0]} of {REBOOTS}"
        # The simulation announces each restart on the standard output.
        assert capfd.readouterr().out.count("------- a is rebooting -------") == REBOOTS
        assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), ACK_TIMEOUT_S)
        assert float(client.pull_configuration(True).heartbeat_timeout) == 0.0
