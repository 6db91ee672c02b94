"""The random walk's model of a gateway's CAN ids: the id it runs on and the one it takes at its
next start, as the walk's own steps set them, and what its hub can know of them: why the hub holds
each id against nodes' moves and restarts, the words its refusal gives that reason, and the calls
that take the step it names."""
from dataclasses import dataclass, field
import re

# The step that frees an id the gateway runs on and keeps: only a restart on another id does.
MOVE_IT_OFF = "hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() move the gateway off it"


@dataclass
class GatewayIds:
    running: int  # the id the gateway runs on
    next: int  # the id it stored, which it answers and takes at its next start
    # The ids the hub holds as ones the gateway may still run on: the one it ran on when a push
    # stored another, and each id a connection read since (a gateway restarted by other means, or
    # another device on the port, answers the id it runs on, which a reconnection cannot tell from
    # the gateway still running on the earlier one). Empty while the hub knows that it runs on the
    # id it answers.
    may_run_on: set = field(default_factory=set)
    # The hub restarted the gateway and read no id since: it holds what it held until a read.
    restart_unread: bool = False
    # The last push got no answer and no read of the id followed: the next push reads it first,
    # so that the late answer, coming before the read's, passes for no push's.
    push_answer_owed: bool = False

    def truly(self):
        return {self.running, self.next}

    def held(self):
        """The ids the hub holds as the gateway's: more than it truly has while the hub cannot tell."""
        return self.may_run_on | {self.next}

    def pushed(self, new_id, answered=True):
        """A push of the gateway's id that it answered, or that went out and got no answer: then the
        gateway may have kept the id it stored before, which the hub holds as one it may run on."""
        if not self.may_run_on or not answered:
            self.may_run_on = self.may_run_on | {self.next}
        self.next = new_id
        self.push_answer_owed = not answered
        self.settle()

    def restarted(self):
        self.running = self.next
        self.restart_unread = True

    def read(self, on_a_connection):
        """A read of the gateway's id: hub.pull_can_id(), a push's after the hub's restart, or a
        connection's."""
        self.push_answer_owed = False
        if self.restart_unread:
            self.restart_unread = False
            self.may_run_on = set()  # right after its start the gateway answers the id it runs on
        elif on_a_connection and self.may_run_on:
            self.may_run_on.add(self.next)
        self.settle()

    def settle(self):
        if self.may_run_on == {self.next}:  # the one id it may run on is the one it takes: it keeps it
            self.may_run_on = set()

    def hold(self, node_id, connected=True):
        """Why the hub holds the id as the gateway's, as its refusal says it: what the gateway does
        with the id ("" while it runs on it and keeps it) and the step that frees it; None when
        the id is not the gateway's. Unlinked, the step needs a connection first, whose read holds
        the id the gateway takes next as one it may run on too: only moving it off frees that id."""
        runs_on = self.may_run_on or {self.next}
        several = len(runs_on) > 1
        if node_id == self.next and (node_id in runs_on or self.restart_unread):
            # Run on and taken at its next start (restarted by the hub, it came back on it, read or
            # not): a restart alone keeps it there.
            return ("it may run on until its restart and takes at its next start"
                    if several and not self.restart_unread else ""), MOVE_IT_OFF
        if node_id in runs_on:
            return (f"it {'may run' if several else 'runs'} on until its restart",
                    f"hub.reboot() restarts the gateway on id {self.next} and hub.pull_can_id() then reads the id it "
                    "runs on")
        if node_id == self.next:
            if not connected:
                return "it takes at its next start", MOVE_IT_OFF
            if several:  # pushed back one of them, it would still be held on the others
                return "it takes at its next start", "hub.push_can_id(<another id>) stores another id in its place"
            running, = runs_on
            return "it takes at its next start", f"hub.push_can_id({running}) keeps the gateway on id {running}"
        return None


# The steps that the refusals name, as the calls that take them: "another" is a push of an id that
# nothing holds, "back" a push of the id it names.
STEP_CALLS = [
    (re.compile(re.escape(MOVE_IT_OFF) + "$"), ("another", "restart", "read")),
    (re.compile(r"hub\.reboot\(\) restarts the gateway on id \d+ and hub\.pull_can_id\(\) then reads the id it runs "
                r"on$"), ("restart", "read")),
    (re.compile(r"hub\.push_can_id\((\d+)\) keeps the gateway on id \1$"), ("back",)),
    (re.compile(r"hub\.push_can_id\(<another id>\) stores another id in its place$"), ("another",)),
]


def calls_of(step):
    """The calls that take the step, and the id a push back names (None for none)."""
    for pattern, calls in STEP_CALLS:
        if named := pattern.match(step):
            return calls, int(named[1]) if named.groups() else None
    raise ValueError(f"no calls known for the step {step!r}")
