"""How the batch runner and tvsplit-large are stopped: the first SIGINT, SIGTERM or SIGHUP raises Stopped in the
main thread, whose way out ends the work; later ones are not needed."""
import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """SIGINT, SIGTERM or SIGHUP asked the run to stop."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame, stopping=[]):
    if not stopping:
        stopping.append(signum)
        raise Stopped(signum)


def stop_on_signals(keep_ignored=False):
    """Has the stop signals raise Stopped; with keep_ignored, a signal ignored from the start stays ignored."""
    for signum in STOP_SIGNALS:
        if not (keep_ignored and signal.getsignal(signum) == signal.SIG_IGN):
            signal.signal(signum, _stop)
