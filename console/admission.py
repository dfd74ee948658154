"""Which devices the console lets in: every serial for now."""


class Admission:
    def __init__(self, console):
        self.console = console

    def admit(self, serial, peer):
        """Whether a registration of `serial` from `peer` may go on."""
        return True
