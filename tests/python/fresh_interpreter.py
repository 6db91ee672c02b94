"""The environment of a fresh interpreter that a test starts: it imports the module of this run,
and its text streams are UTF-8 whatever locale or PYTHONIOENCODING the run was started with, since
what it prints may name a file of the temporary folder, whose path may hold any letter. Read its
output as UTF-8."""
import os
import sys


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONIOENCODING="utf-8")
