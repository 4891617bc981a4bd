// A console that sends through one device and receives through another.
//
// QEMU's virt machine under UEFI: the loader writes to the PL011 itself,
// but the firmware's serial terminal driver keeps polling the same PL011
// from its timer as long as boot services run (and they run until the
// kernel takes over). Whichever of the two reads the receive FIFO first
// gets the byte, so a key read straight from the PL011 can be lost to the
// firmware. The firmware's ConIn hands over every key its driver took, so
// input goes there while output stays on the PL011.
#pragma once

#include <stdint.h>

#include "drivers/uart.h"

class Split_console_uart : public Uart {
public:
  // Both devices are initialised already; init keeps nothing and answers
  // true.
  Split_console_uart(Uart *output, Uart *input) : _output(output), _input(input) {}
  bool init(const Register_block *) override { return true; }
  int get_char(bool blocking = true) const override { return _input->get_char(blocking); }
  int char_avail() const override { return _input->char_avail(); }
  int write(const char *data, uint64_t count, bool blocking = true) const override {
    return _output->write(data, count, blocking);
  }

private:
  Uart *_output;
  Uart *_input;
};
