// Test support for process-level tests and benchmarks (library zelvo_testsupport, namespace
// testsupport). Everything runs on loopback, in private temporary folders, and cleans up
// after itself.
//
//   TempFolder       a private temporary folder (mode 0755 so that nginx workers read it),
//                    removed with its content; file(), write(), read().
//   freePort()       a TCP port on 127.0.0.1 that was free a moment ago.
//   waitForPort()    waits until something accepts on a port.
//   ChildProcess     a program started from an argv vector (never a shell), its output in
//                    files; wait with a time-out, signal, exit status. It ends with the test
//                    however the test ends (a crash, SIGKILL).
//   runProgram()     start, wait, and return exit status and output.
//   TestCertificates a test CA made with the openssl command, and server certificates signed
//                    by it (good, wrong host, expired) or self-signed.
//   NginxServer      Debian's nginx on a free loopback port (HTTP, and HTTPS when given a
//                    certificate), with a private configuration, extra directives per test, an
//                    access log that records ranges, connections and bytes sent.
//   ScriptedServer   an in-process TCP server that records each request's exact bytes and
//                    answers with what the test's handler returns (bytes, or a custom script
//                    that can send in parts, wait and close).
//   HttpReplies      helpers that build raw HTTP answers, including range answers for a blob.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/HttpReplies.h"
#include "tests/support/Network.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"
