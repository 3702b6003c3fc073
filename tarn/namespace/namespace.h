// Namespace operations: attributes, listings and free space answered from the
// mirror; making, removing and renaming entries at the service, a made or
// moved entry put into the mirror from the answer.
#pragma once

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cstdint>

#include "lib/sync/sync.h"
#include "tarn/tree/tree.h"

int fs_getattr(const char* path, struct stat* st);
// Attributes of an open handle, from the node the handle holds.
int fs_fgetattr(const char* path, struct stat* st, fuse_file_info* fi);
int fs_opendir(const char* path, fuse_file_info* fi);
int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi);
int fs_releasedir(const char* path, fuse_file_info* fi);
// Whether the folder of this id is open (opendir) through the mount.
bool folder_is_open(uint64_t id) REQUIRES(treelock);
int fs_statfs(const char* path, struct statvfs* st);
int fs_chmod(const char* path, mode_t mode);
// 0 when uid and gid are the daemon's own (or -1), -EPERM otherwise.
int fs_chown(const char* path, uid_t uid, gid_t gid);
int fs_utimens(const char* path, const struct timespec tv[2]);

// -ENAMETOOLONG when a component of path is longer than NAME_MAX (no
// folder of the mirror holds such a name), otherwise 0.
int check_name_lengths(const char* path);

int fs_mkdir(const char* path, mode_t mode);
int fs_creat(const char* path, mode_t mode, fuse_file_info* fi);
int fs_unlink(const char* path);
int fs_rmdir(const char* path);
int fs_rename(const char* from, const char* to);
