"""A wall clock that a test steps for the programs it starts, as a time sync steps a machine's,
without the right to set the machine's own: stepped_wall_clock.c, built here with the kit's C
compiler and preloaded into them. Their monotonic clocks go on unstepped, as a real step leaves
them."""
import os
import subprocess
from pathlib import Path

SOURCE = Path(__file__).with_name("stepped_wall_clock.c")
LIBRARY = "libstepped_wall_clock.so"


class SteppedWallClock:
    def __init__(self, folder):
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(folder / LIBRARY), str(SOURCE), "-ldl"],
                       check=True, capture_output=True, text=True)
        self._step_file = folder / "wall clock step"
        self.step(0)
        # LD_PRELOAD splits at spaces: the library is named bare and found on the library path,
        # whose parts may hold spaces.
        library_path = os.pathsep.join(filter(None, [str(folder), os.environ.get("LD_LIBRARY_PATH")]))
        preloaded = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), LIBRARY]))
        self.env = {"LD_PRELOAD": preloaded, "LD_LIBRARY_PATH": library_path,
                    "STEPPED_WALL_CLOCK_FILE": str(self._step_file)}

    def step(self, seconds):
        """Sets the programs' wall clock `seconds` off the machine's, at once for every reading."""
        written = self._step_file.with_name(self._step_file.name + " (new)")
        written.write_text(str(seconds))
        os.replace(written, self._step_file)
