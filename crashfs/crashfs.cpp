// crashfs: a file system that loses what was never synced, for power cuts on command.
//   crashfs BACKING MOUNTPOINT [--writeback S] [fuse options]
// Files live in BACKING (the disk). A write is kept in memory until fsync or fdatasync of its
// file (or a file opened O_SYNC/O_DSYNC) takes it to BACKING; a read sees the memory over the
// disk. The control file MOUNTPOINT/.crashfs takes one command per write:
//   cut    every unsynced write is dropped, as a power cut drops the page cache
//   sync   every unsynced write goes to the disk
// and reads back "unsynced N" (the pages held in memory). With --writeback S a page held for S
// seconds goes to the disk by itself, as a kernel writes back its dirty pages (Linux: after
// 30 s); without it nothing reaches the disk unsynced. Creating, removing, renaming and
// resizing files reach the disk at once: only file data waits for a sync. Every file is opened
// with direct I/O, so the kernel's page cache holds nothing a cut should have dropped.
#define FUSE_USE_VERSION 31

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const size_t pagesize = 4096;
const char* const control = "/.crashfs";

struct Page {
    std::vector<char> data;
    long long since; // when it was first held, in ms
};

struct Unsynced {
    std::map<uint64_t, Page> pages; // page number -> its whole content
    off_t size = -1;                // the file's size with them; -1: the disk's
};

std::string backing;
std::mutex lock;
std::map<std::string, Unsynced> files; // by path
std::string answer;                    // what a read of the control file returns
long long writebackms = 0;             // 0: never by itself

long long nowms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000ll + t.tv_nsec / 1000000;
}

// Writes one held page to its file's disk file; false on failure.
bool writepage(int fd, uint64_t page, const Page& p, off_t size) {
    off_t at = static_cast<off_t>(page * pagesize);
    if (at >= size)
        return true;
    size_t n = std::min<off_t>(pagesize, size - at);
    return pwrite(fd, p.data.data(), n, at) == static_cast<ssize_t>(n);
}

std::string real(const char* path) {
    return backing + path;
}

off_t disksize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Writes a file's held pages to its disk file and syncs it; -errno on failure.
int flush(const std::string& path, Unsynced* u, int fd) {
    int own = -1;
    if (fd < 0 && (own = fd = open(real(path.c_str()).c_str(), O_WRONLY)) < 0)
        return -errno;
    int rc = 0;
    off_t size = u->size >= 0 ? u->size : disksize(fd);
    for (auto& [page, p] : u->pages)
        if (!writepage(fd, page, p, size))
            rc = -EIO;
    if (rc == 0 && u->size >= 0 && ftruncate(fd, u->size) != 0)
        rc = -errno;
    if (rc == 0 && fsync(fd) != 0)
        rc = -errno;
    if (rc == 0)
        *u = Unsynced{};
    if (own >= 0)
        close(own);
    return rc;
}

bool iscontrol(const char* path) {
    return strcmp(path, control) == 0;
}

int cf_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::lock_guard<std::mutex> g(lock);
    if (iscontrol(path)) {
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = 0;
        return 0;
    }
    if (lstat(real(path).c_str(), st) != 0)
        return -errno;
    auto it = files.find(path);
    if (it != files.end() && it->second.size >= 0)
        st->st_size = it->second.size;
    return 0;
}

int cf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* d = opendir(real(path).c_str());
    if (!d)
        return -errno;
    while (dirent* e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int cf_open(const char* path, fuse_file_info* fi) {
    fi->direct_io = 1;
    if (iscontrol(path)) {
        fi->fh = static_cast<uint64_t>(-1);
        return 0;
    }
    // The disk file is opened for reading and writing whatever was asked: held pages are
    // written through it at a sync.
    int flags = fi->flags & ~(O_TRUNC | O_APPEND | O_WRONLY | O_RDONLY | O_RDWR);
    int fd = open(real(path).c_str(), flags | O_RDWR);
    if (fd < 0)
        return -errno;
    if (fi->flags & O_TRUNC) {
        std::lock_guard<std::mutex> g(lock);
        files.erase(path);
        if (ftruncate(fd, 0) != 0) {
            int e = errno;
            close(fd);
            return -e;
        }
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    fi->direct_io = 1;
    int fd =
        open(real(path).c_str(), (fi->flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    std::lock_guard<std::mutex> g(lock);
    files.erase(path);
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard<std::mutex> g(lock);
    if (iscontrol(path)) {
        size_t held = 0;
        for (auto& f : files)
            held += f.second.pages.size();
        answer = "unsynced " + std::to_string(held) + "\n";
        if (static_cast<size_t>(off) >= answer.size())
            return 0;
        size_t n = std::min(size, answer.size() - off);
        memcpy(buf, answer.data() + off, n);
        return static_cast<int>(n);
    }
    int fd = static_cast<int>(fi->fh);
    auto it = files.find(path);
    off_t end = it != files.end() && it->second.size >= 0 ? it->second.size : disksize(fd);
    if (off >= end)
        return 0;
    size = std::min<off_t>(size, end - off);
    ssize_t got = pread(fd, buf, size, off);
    if (got < 0)
        return -errno;
    // Past the disk's end (a held write that grew the file) reads as zeros first.
    if (static_cast<size_t>(got) < size)
        memset(buf + got, 0, size - got);
    if (it != files.end())
        for (uint64_t p = off / pagesize; p * pagesize < static_cast<uint64_t>(off) + size; p++) {
            auto pg = it->second.pages.find(p);
            if (pg == it->second.pages.end())
                continue;
            off_t from = std::max<off_t>(off, p * pagesize);
            off_t to = std::min<off_t>(off + size, (p + 1) * pagesize);
            memcpy(buf + (from - off), pg->second.data.data() + (from - p * pagesize), to - from);
        }
    return static_cast<int>(size);
}

int command(const char* buf, size_t size) {
    std::string cmd(buf, size);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' '))
        cmd.pop_back();
    if (cmd == "cut") {
        files.clear();
        return 0;
    }
    if (cmd == "sync") {
        for (auto& [path, u] : files) {
            int rc = flush(path, &u, -1);
            if (rc != 0)
                return rc;
        }
        files.clear();
        return 0;
    }
    return -EINVAL;
}

int cf_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard<std::mutex> g(lock);
    if (iscontrol(path)) {
        int rc = command(buf, size);
        return rc == 0 ? static_cast<int>(size) : rc;
    }
    int fd = static_cast<int>(fi->fh);
    if (fi->flags & (O_SYNC | O_DSYNC)) {
        // Written through: a synchronous write is on the disk when it returns.
        Unsynced& u = files[path];
        ssize_t n = pwrite(fd, buf, size, off);
        if (n < 0)
            return -errno;
        if (u.size >= 0 && off + n > u.size)
            u.size = off + n;
        for (uint64_t p = off / pagesize; p * pagesize < static_cast<uint64_t>(off) + size; p++)
            if (u.pages.count(p)) {
                auto& data = u.pages[p].data;
                off_t from = std::max<off_t>(off, p * pagesize);
                off_t to = std::min<off_t>(off + size, (p + 1) * pagesize);
                memcpy(data.data() + (from - p * pagesize), buf + (from - off), to - from);
            }
        if (fdatasync(fd) != 0)
            return -errno;
        return static_cast<int>(n);
    }
    Unsynced& u = files[path];
    off_t size0 = u.size >= 0 ? u.size : disksize(fd);
    for (uint64_t p = off / pagesize; p * pagesize < static_cast<uint64_t>(off) + size; p++) {
        auto pg = u.pages.find(p);
        if (pg == u.pages.end()) {
            std::vector<char> data(pagesize, 0);
            ssize_t got = pread(fd, data.data(), pagesize, p * pagesize);
            if (got < 0)
                return -errno;
            pg = u.pages.emplace(p, Page{std::move(data), nowms()}).first;
        }
        off_t from = std::max<off_t>(off, p * pagesize);
        off_t to = std::min<off_t>(off + size, (p + 1) * pagesize);
        memcpy(pg->second.data.data() + (from - p * pagesize), buf + (from - off), to - from);
    }
    u.size = std::max<off_t>(size0, off + size);
    return static_cast<int>(size);
}

int cf_fsync(const char* path, int, fuse_file_info* fi) {
    std::lock_guard<std::mutex> g(lock);
    if (iscontrol(path))
        return 0;
    auto it = files.find(path);
    if (it == files.end())
        return fsync(static_cast<int>(fi->fh)) == 0 ? 0 : -errno;
    int rc = flush(path, &it->second, static_cast<int>(fi->fh));
    if (rc == 0)
        files.erase(it);
    return rc;
}

int cf_release(const char* path, fuse_file_info* fi) {
    if (!iscontrol(path))
        close(static_cast<int>(fi->fh));
    return 0;
}

int cf_truncate(const char* path, off_t size, fuse_file_info*) {
    std::lock_guard<std::mutex> g(lock);
    if (iscontrol(path))
        return 0;
    if (truncate(real(path).c_str(), size) != 0)
        return -errno;
    auto it = files.find(path);
    if (it != files.end()) {
        auto& pages = it->second.pages;
        pages.erase(pages.lower_bound((size + pagesize - 1) / pagesize), pages.end());
        // The part of a held page past the new end reads as zeros if the file grows again.
        auto last = pages.find(size / pagesize);
        if (last != pages.end() && size % pagesize)
            memset(last->second.data.data() + size % pagesize, 0, pagesize - size % pagesize);
        it->second.size = -1;
    }
    return 0;
}

int cf_unlink(const char* path) {
    std::lock_guard<std::mutex> g(lock);
    files.erase(path);
    return unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

int cf_rename(const char* from, const char* to, unsigned int flags) {
    if (flags)
        return -EINVAL;
    std::lock_guard<std::mutex> g(lock);
    if (rename(real(from).c_str(), real(to).c_str()) != 0)
        return -errno;
    files.erase(to);
    auto it = files.find(from);
    if (it != files.end()) {
        files[to] = std::move(it->second);
        files.erase(from);
    }
    return 0;
}

int cf_mkdir(const char* path, mode_t mode) {
    return mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int cf_rmdir(const char* path) {
    return rmdir(real(path).c_str()) == 0 ? 0 : -errno;
}

int cf_chmod(const char* path, mode_t mode, fuse_file_info*) {
    return chmod(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int cf_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return lchown(real(path).c_str(), uid, gid) == 0 ? 0 : -errno;
}

int cf_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
    return utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int cf_access(const char* path, int mask) {
    if (iscontrol(path))
        return 0;
    return access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

void* cf_init(fuse_conn_info*, fuse_config* cfg) {
    // Sizes and names are asked for every time: a cut changes them behind the kernel's back.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

// The kernel's writeback: pages held longer than the interval go to the disk, unsynced.
void writeback() {
    for (;;) {
        usleep(200000);
        std::lock_guard<std::mutex> g(lock);
        long long now = nowms();
        for (auto& [path, u] : files) {
            int fd = -1;
            for (auto it = u.pages.begin(); it != u.pages.end();) {
                if (now - it->second.since < writebackms) {
                    ++it;
                    continue;
                }
                if (fd < 0 && (fd = open(real(path.c_str()).c_str(), O_WRONLY)) < 0)
                    break;
                off_t size = u.size >= 0 ? u.size : disksize(fd);
                writepage(fd, it->first, it->second, size);
                it = u.pages.erase(it);
            }
            if (fd >= 0)
                close(fd);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("usage: %s BACKING MOUNTPOINT [--writeback S] [fuse options]\n"
               "  keeps writes in memory until they are synced; write \"cut\" to\n"
               "  MOUNTPOINT/.crashfs to drop them (a power cut), \"sync\" to write them;\n"
               "  --writeback S writes a page held S seconds by itself, as a kernel does\n",
               argv[0]);
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT [fuse options]; %s --help says more\n",
                argv[0], argv[0]);
        return 1;
    }
    char* b = realpath(argv[1], nullptr);
    if (!b) {
        fprintf(stderr, "crashfs: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    backing = b;
    free(b);
    static fuse_operations ops = {};
    ops.getattr = cf_getattr;
    ops.readdir = cf_readdir;
    ops.open = cf_open;
    ops.create = cf_create;
    ops.read = cf_read;
    ops.write = cf_write;
    ops.fsync = cf_fsync;
    ops.release = cf_release;
    ops.truncate = cf_truncate;
    ops.unlink = cf_unlink;
    ops.rename = cf_rename;
    ops.mkdir = cf_mkdir;
    ops.rmdir = cf_rmdir;
    ops.chmod = cf_chmod;
    ops.chown = cf_chown;
    ops.utimens = cf_utimens;
    ops.access = cf_access;
    ops.init = cf_init;
    // fuse_main takes the mount point and the options; the backing folder is ours.
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--writeback") && i + 1 < argc) {
            char* e = nullptr;
            double s = strtod(argv[++i], &e);
            if (!e || *e || s < 0) {
                fprintf(stderr, "crashfs: --writeback is \"%s\"; it takes seconds\n", argv[i]);
                return 1;
            }
            writebackms = static_cast<long long>(s * 1000);
            continue;
        }
        args.push_back(argv[i]);
    }
    if (writebackms > 0)
        std::thread(writeback).detach();
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
