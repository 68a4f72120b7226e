/* SPDX-License-Identifier: MIT */
// Descriptors that the process inherited from whoever started it. A daemon
// closes them: a launcher's open files would otherwise stay open for the
// daemon's whole life, and with enough of them every descriptor the service
// opens lands above 1,024.
#pragma once

// Opens /dev/null on each of standard input, output and error that is
// closed, so that nothing the service opens later (its wake pipe, the
// daemon library's pipes, a plugin's files) takes their numbers and gets
// what is written to standard output or error. Called first thing in main.
void OpenClosedStandardDescriptors();

// Notes the descriptors above standard error that are open now. Called first
// thing in main, before the service opens anything of its own.
void RememberInheritedDescriptors();

// Closes the descriptors noted by RememberInheritedDescriptors that are
// still open; standard input, output and error stay. Returns how many were
// closed.
int CloseInheritedDescriptors();
