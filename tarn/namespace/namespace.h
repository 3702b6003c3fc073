// Namespace operations on inode numbers: lookups, attributes, listings and
// free space answered from the mirror; making, removing and renaming entries
// at the service, a made or moved entry put into the mirror from the answer.
// Every fs_ operation takes treelock itself; fill_kernel_entry and
// folder_is_open run under it.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cstdint>

#include "lib/sync/sync.h"
#include "tarn/tree/tree.h"

struct open_file;

// An entry as the kernel is handed it: its attributes (attr.st_ino is its
// number) and how long the kernel may keep the name and the attributes.
// link: the kernel is handed the entry itself (not only a name and type in
// a listing); counted: that raised its node's kernel count (the kernel holds
// one more lookup of it).
struct kernel_entry {
  struct stat attr;
  double entry_timeout;
  double attr_timeout;
  bool link;
  bool counted;
};

// The entry name of folder parent. -ENOENT, with *out a negative entry to be
// kept negative_timeout (attr.st_ino 0), when the folder holds no such name.
// The entry of node n, counted unless n is an orphan.
void fill_kernel_entry(tree_node* n, kernel_entry* e) REQUIRES(treelock);
int fs_lookup(uint64_t parent, const char* name, kernel_entry* out) EXCLUDES(treelock);
void fs_forget(uint64_t ino, uint64_t nlookup) EXCLUDES(treelock);
// An entry that was handed to the kernel but could not reach it (the
// request was interrupted): its count is taken back.
void fs_entry_not_taken(const kernel_entry* e) EXCLUDES(treelock);

int fs_getattr(uint64_t ino, struct stat* st) EXCLUDES(treelock);
// Attributes of an open handle, from the node the handle holds: a file that
// was deleted or replaced while open keeps its attributes.
int fs_fgetattr(uint64_t ino, struct stat* st, open_file* f) EXCLUDES(treelock);
// How long the kernel may keep the attributes of ino.
double attr_timeout_of(uint64_t ino);
// Mode, owner, size and times: the FUSE_SET_ATTR_* bits of to_set, in the
// order chmod, chown, truncate, utimens; then the attributes as they are.
int fs_setattr(uint64_t ino, const struct stat* attr, int to_set, fuse_file_info* fi, struct stat* out)
    EXCLUDES(treelock);

int fs_opendir(uint64_t ino, fuse_file_info* fi) EXCLUDES(treelock);
// Hands the listing of ino from offset on to fill, one entry at a time,
// until it says the buffer is full (true). With plus each entry carries its
// attributes (kernel_entry) and counts as a lookup when fill took it; "."
// and ".." never do.
typedef bool (*dir_fill_fn)(void* ctx, const char* name, const kernel_entry* e, off_t next);
int fs_readdir(uint64_t ino, off_t offset, fuse_file_info* fi, bool plus, dir_fill_fn fill, void* ctx)
    EXCLUDES(treelock);
int fs_releasedir(uint64_t ino, fuse_file_info* fi) EXCLUDES(treelock);
// Whether the folder of this id is open (opendir) through the mount.
bool folder_is_open(uint64_t id) REQUIRES(treelock);
int fs_statfs(uint64_t ino, struct statvfs* st) EXCLUDES(treelock);

// -ENAMETOOLONG when name is longer than NAME_MAX (no folder of the mirror
// holds such a name), otherwise 0.
int check_name_length(const char* name);

int fs_mkdir(uint64_t parent, const char* name, mode_t mode, kernel_entry* out) EXCLUDES(treelock);
int fs_creat(uint64_t parent, const char* name, mode_t mode, fuse_file_info* fi, kernel_entry* out)
    EXCLUDES(treelock);
int fs_unlink(uint64_t parent, const char* name) EXCLUDES(treelock);
int fs_rmdir(uint64_t parent, const char* name) EXCLUDES(treelock);
int fs_rename(uint64_t parent, const char* name, uint64_t newparent, const char* newname, unsigned flags)
    EXCLUDES(treelock);
