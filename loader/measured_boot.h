// Measured boot: what the loader hands over, measured into the TPM through
// the firmware's TCG2 protocol, and the firmware's event log handed to the
// root task as the internal module ".tcg_log".
#pragma once

struct Internal_module_list;

// The name of the event-log module in the module information block.
extern const char event_log_module_name[];   // ".tcg_log"

// Under the UEFI entry, when the firmware offers the TCG2 protocol with a
// TPM present: puts the event-log module on the list, so that the module
// information block has an entry for it. Otherwise nothing (no message):
// the boot goes on unmeasured.
void attach_event_log(Internal_module_list *list);

// After the modules are placed, when attach_event_log attached the module:
// measures every module's contents and the command lines in the order of
// formats/boot_measurements.h, then copies the firmware's event log into
// RAM of its own (region ".tcg_log", Root, sub-type 7) and writes its range
// into the module's entry. A measurement the firmware refuses is a
// warning naming the module; the boot goes on.
void measure_boot();
