// SPDX-License-Identifier: Apache-2.0
#ifndef KSTARTUPSTATE_H
#define KSTARTUPSTATE_H

// The state of the process that the agent relies on, whatever its launcher left: the standard
// descriptors, and the dispositions and mask of the signals it depends on. Launchers leave all
// sorts of state behind, and dispositions set to ignore and the signal mask survive exec.
// Stateless; never instantiated.
class KStartupState {
public:
    KStartupState() = delete;

    // Both steps below, descriptors first. main calls this before anything else.
    static void establish();

    // Opens /dev/null on each of 0, 1 and 2 that is closed. A launcher may start the agent with
    // any of them closed; the next descriptor the agent opens would then take that number, and a
    // traced run would write its trace into whatever that is (a file it reads, or the
    // collector's socket). Must run before anything else is opened. Without /dev/null (a bare
    // chroot) the root directory, opened read-only, fills the place: reading and writing there
    // fail, and nothing goes anywhere.
    static void occupyClosedStandardStreams();

    // - SIGCHLD and SIGALRM get their default disposition and are unblocked: ignored, SIGCHLD
    //   would have the kernel reap the library's child before its answer is collected, and the
    //   child's own alarm, its last guard against outliving the agent, would do nothing.
    // - SIGPIPE and SIGXFSZ are ignored: a reader that went away or a file size limit gives a
    //   failed write, not the end of the agent.
    // - SIGTTOU is ignored: a traced run in a background job on a terminal set to stop such
    //   jobs when they write ("stty tostop") would otherwise stop at its first trace line.
    static void setSignals();
};

#endif
