// Helpers shared by the stand-in device sources (see platform/README.md for
// the directive language they are written in).
#ifndef VYR_DEVICE_H
#define VYR_DEVICE_H

#define VYR_CAT_(a, b) a##b
#define VYR_CAT(a, b) VYR_CAT_(a, b)

// A supervisor call of a kernel or runtime routine: the call word with the
// target's word address in bits 0-18.
#define VYR_CALL(target) .reloc 8, target; .word 0x18A00000

// A parameter word holding a routine's or a datum's full tile address.
#define VYR_ADDRESS(target) .word target

// A parameter word holding a code offset from the relocation base, in words,
// split over bits 0-11 and 16-19.
#define VYR_CODE_OFFSET(target) .reloc 9, target; .word 0

#endif
