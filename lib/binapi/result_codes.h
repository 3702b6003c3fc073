// The service's result codes: the "result" number of every answer. Shared by
// the daemon, tarnd and the tests, so that each code is written once.
#pragma once

enum {
  RC_OK = 0,
  RC_LOGIN_REQUIRED = 1000,
  RC_BAD_PARAM = 1001,
  RC_NO_FILEID = 1004,
  RC_BAD_FD = 1007,  // the descriptor names no open file (also one lost with its connection)
  RC_UNKNOWN_COMMAND = 1010,
  RC_LIMIT = 1011,  // a limit of the service was reached; "error" says which
  RC_LOGIN_FAILED = 2000,
  RC_BAD_NAME = 2001,        // invalid or too long name
  RC_PARENT_MISSING = 2002,  // a component of the parent path does not exist
  RC_ACCESS = 2003,
  RC_EXISTS = 2004,
  RC_NO_FOLDER = 2005,
  RC_NOT_EMPTY = 2006,
  RC_ROOT = 2007,  // the root folder cannot be removed or moved
  RC_QUOTA = 2008,  // over quota, or the service's disk is full
  RC_NO_FILE = 2009,
  RC_BAD_PATH = 2010,
  RC_DIFF_COMPACTED = 2011,  // "diffid" lies in history that was compacted away
  RC_INTO_ITSELF = 2043,  // a folder cannot move below itself
  RC_WRITE_FAILED = 5003,
  RC_READ_FAILED = 5004,
  RC_STORAGE_FAILED = 5005,  // the service could not store the change
  RC_UNCHANGED = 6000,  // "file_pread_ifmod": the content still has the digest sent
};
