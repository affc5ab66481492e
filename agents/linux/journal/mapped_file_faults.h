// Mapped-file faults: sd-journal reads journal files through mmap, and a
// file cut short while it is mapped (truncated, a full disk, an I/O error)
// raises SIGBUS at the first read past its new end, which would end the
// process. The handler installed here survives such a fault the way
// journalctl does: when the faulting address lies in a mapping of a journal
// file, it maps an anonymous zero page over the faulting page, so that the
// read goes on (sd-journal then finds zeros), and notes the fault and the
// file for the reader to see after its call into sd-journal; the reader
// then lets go of the journal and opens it again after the last entry it
// read. Any other SIGBUS (in any other mapping, or one sent by kill) still
// ends the process as the action before the handler would have.
//
// Threads: any may install. A fault is noted by the thread that faulted,
// and only that thread should read it: the journal's reader.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// Installs the handler, once per process; later calls do nothing.
void InstallMappedFileFaultHandler();

// Faults survived since the process started.
uint64_t MappedFileFaults();
// The journal file of the last fault survived.
std::string LastFaultedFile();

}  // namespace agent
