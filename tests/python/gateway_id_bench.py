"""What the tests of the gateway's ids beside its restarts check once the bus has settled."""


def sound_bus(hub, clients):
    """Scans the bus and checks that every CAN id names one device: no two nodes share one, none is
    on the id the gateway runs on (read now), and each client is where its node answers. Returns
    the scanned ids."""
    running = hub.pull_can_id()[0]
    ids = [node.id[0] for node in hub.scan_vela_can()]
    assert len(ids) == len(set(ids)), f"two nodes answer from one id: {ids}"
    assert running not in ids, f"a node answers from {running}, the gateway's id: {ids}"
    for client in clients:
        assert client.get_node_id()[0] in ids
        assert client.pull_configuration().can_bus_id == client.get_node_id()
    return ids
