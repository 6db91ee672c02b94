"""A sequence whose length changes between the first len() and every later one, to show that
fixed-size members read a sequence's length once."""


class ResizingSequence:
    """Items "s"; len() answers the first length once and the second ever after; items past
    the current length raise IndexError."""

    def __init__(self, first, later):
        self.lengths = [first, later]

    def __len__(self):
        return self.lengths.pop(0) if len(self.lengths) > 1 else self.lengths[0]

    def __getitem__(self, index):
        if index >= self.lengths[0]:
            raise IndexError(index)
        return "s"
