#pragma once

// Keeps the allocator from handing large freed blocks back to the system at once.
//
// The TLS socket moves received data through short-lived buffers of a few hundred KiB. With the
// C library's defaults each of them is a fresh mapping (or grows and trims the heap), so every
// page is faulted in and zeroed again: about two page faults per 4 KiB received, the largest
// single cost of receiving. Called once at the start of a program that transfers files.
void keepFreedMemory();

// Hands the memory that is free in the allocator's heaps back to the system now, as after a large
// part of the program (the window) was taken down.
void returnFreedMemory();
