// SPDX-License-Identifier: Apache-2.0
#ifndef KSTANDARDSTREAMS_H
#define KSTANDARDSTREAMS_H

// Descriptors 0, 1 and 2 as the agent relies on them. A launcher may start the agent with any
// of them closed; the next descriptor the agent opens would then take that number, and a traced
// run would write its trace into whatever that is (a file it reads, or the collector's socket).
// Stateless; never instantiated.
class KStandardStreams {
public:
    KStandardStreams() = delete;

    // Opens /dev/null on each of 0, 1 and 2 that is closed. Must run before anything else is
    // opened. Without /dev/null (a bare chroot) the root directory, opened read-only, fills the
    // place: reading and writing there fail, and nothing goes anywhere.
    static void occupyClosed();
};

#endif
