/*
 * Test-only FUSE filesystem (libfuse3), built by the tests and never
 * installed: a read-only directory of files whose every answer a script
 * chooses, so that a copy can be shown sources that lie, change or read
 * short, as FUSE daemons in the wild do.
 *
 *   scriptfs SCRIPT MOUNTPOINT [fuse options]
 *
 * SCRIPT holds one file a line, "name key=value ...":
 *   content=PATH    the bytes served, read from PATH; its holes are the
 *                   file's true holes
 *   alt=PATH        with read=flip, every other read serves these instead
 *   size=MODE       getattr's st_size: true (default), +N, -N, 0, changing
 *                   (true - 4 KiB, true, true + 4 KiB, in turn on each call)
 *   blksize=N       getattr's st_blksize (the kernel rounds it down to a
 *                   power of two; 0 leaves the kernel's default)
 *   seek=MODE       SEEK_DATA / SEEK_HOLE: true (default), none (ENOSYS:
 *                   the kernel answers on its own), errno:N,
 *                   data_past_end:N (data N bytes past the reported size,
 *                   and 4 KiB of it wherever SEEK_HOLE is asked out there),
 *                   data_behind (data 4 KiB before the offset asked),
 *                   hole_equal (the hole where the data starts),
 *                   hole_fixed:N, hole_past_end:N, extents:N (dense data
 *                   told as extents of N bytes: a hole every N bytes, the
 *                   next data right there)
 *   read=MODE,...   true (default), short:N (at most N bytes a read),
 *                   eof_at:N (nothing from N on), error_at:N:E (errno E
 *                   for reads that reach N), flip (see alt)
 *   direct_io=1     reads bypass the page cache, as for files whose size
 *                   the daemon cannot know
 * Single-threaded (-s is added): the turns of "changing" and "flip" are
 * plain counters.
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_FILES 64

enum size_mode { SIZE_TRUE, SIZE_PLUS, SIZE_MINUS, SIZE_ZERO, SIZE_CHANGING };
enum seek_mode {
    SEEK_TRUE,
    SEEK_NONE,
    SEEK_ERRNO,
    SEEK_DATA_PAST_END,
    SEEK_DATA_BEHIND,
    SEEK_HOLE_EQUAL,
    SEEK_HOLE_FIXED,
    SEEK_HOLE_PAST_END,
    SEEK_EXTENTS
};

struct file {
    char name[128];
    int content, alt; /* descriptors */
    off_t true_size;
    int size_mode;
    off_t size_arg;
    long getattr_calls;
    long blksize;
    int seek_mode;
    off_t seek_arg;
    long short_reads; /* 0: whole reads */
    off_t eof_at;     /* -1: none */
    off_t error_at;   /* -1: none */
    int error_number;
    int flip;
    long read_calls;
    int direct_io;
};

static struct file files[MAX_FILES];
static int file_count;

static void die(const char *what, const char *detail) {
    fprintf(stderr, "scriptfs: %s: %s\n", what, detail);
    exit(2);
}

static int open_content(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        die("cannot open", path);
    return fd;
}

static void parse_size(struct file *f, const char *value) {
    if (strcmp(value, "true") == 0)
        f->size_mode = SIZE_TRUE;
    else if (strcmp(value, "0") == 0)
        f->size_mode = SIZE_ZERO;
    else if (strcmp(value, "changing") == 0)
        f->size_mode = SIZE_CHANGING;
    else if (value[0] == '+' || value[0] == '-') {
        f->size_mode = value[0] == '+' ? SIZE_PLUS : SIZE_MINUS;
        f->size_arg = strtoll(value + 1, NULL, 0);
    } else
        die("bad size", value);
}

static void parse_seek(struct file *f, const char *value) {
    static const struct {
        const char *name;
        int mode;
    } modes[] = {{"true", SEEK_TRUE},
                 {"none", SEEK_NONE},
                 {"errno", SEEK_ERRNO},
                 {"data_past_end", SEEK_DATA_PAST_END},
                 {"data_behind", SEEK_DATA_BEHIND},
                 {"hole_equal", SEEK_HOLE_EQUAL},
                 {"hole_fixed", SEEK_HOLE_FIXED},
                 {"hole_past_end", SEEK_HOLE_PAST_END},
                 {"extents", SEEK_EXTENTS}};
    const char *colon = strchr(value, ':');
    size_t length = colon ? (size_t)(colon - value) : strlen(value);
    for (size_t i = 0; i < sizeof modes / sizeof *modes; i++) {
        if (strlen(modes[i].name) == length && strncmp(modes[i].name, value, length) == 0) {
            f->seek_mode = modes[i].mode;
            f->seek_arg = colon ? strtoll(colon + 1, NULL, 0) : 0;
            return;
        }
    }
    die("bad seek", value);
}

static void parse_read(struct file *f, char *value) {
    char *save = NULL;
    for (char *mode = strtok_r(value, ",", &save); mode; mode = strtok_r(NULL, ",", &save)) {
        if (strcmp(mode, "true") == 0)
            continue;
        if (strcmp(mode, "flip") == 0)
            f->flip = 1;
        else if (strncmp(mode, "short:", 6) == 0)
            f->short_reads = strtol(mode + 6, NULL, 0);
        else if (strncmp(mode, "eof_at:", 7) == 0)
            f->eof_at = strtoll(mode + 7, NULL, 0);
        else if (strncmp(mode, "error_at:", 9) == 0) {
            char *end = NULL;
            f->error_at = strtoll(mode + 9, &end, 0);
            if (!end || *end != ':')
                die("bad read", mode);
            f->error_number = atoi(end + 1);
        } else
            die("bad read", mode);
    }
}

static void parse_line(char *line) {
    char *save = NULL;
    char *word = strtok_r(line, " \t\n", &save);
    if (!word || word[0] == '#')
        return;
    if (file_count == MAX_FILES)
        die("too many files", word);
    struct file *f = &files[file_count++];
    memset(f, 0, sizeof *f);
    f->content = f->alt = -1;
    f->eof_at = f->error_at = -1;
    snprintf(f->name, sizeof f->name, "%s", word);
    while ((word = strtok_r(NULL, " \t\n", &save))) {
        char *value = strchr(word, '=');
        if (!value)
            die("bad setting", word);
        *value++ = '\0';
        if (strcmp(word, "content") == 0)
            f->content = open_content(value);
        else if (strcmp(word, "alt") == 0)
            f->alt = open_content(value);
        else if (strcmp(word, "size") == 0)
            parse_size(f, value);
        else if (strcmp(word, "blksize") == 0)
            f->blksize = strtol(value, NULL, 0);
        else if (strcmp(word, "seek") == 0)
            parse_seek(f, value);
        else if (strcmp(word, "read") == 0)
            parse_read(f, value);
        else if (strcmp(word, "direct_io") == 0)
            f->direct_io = atoi(value);
        else
            die("unknown setting", word);
    }
    if (f->content < 0)
        die("no content for", f->name);
    if (f->flip && f->alt < 0)
        die("read=flip needs alt=", f->name);
    struct stat st;
    if (fstat(f->content, &st) != 0)
        die("cannot stat the content of", f->name);
    f->true_size = st.st_size;
}

static void load_script(const char *path) {
    FILE *script = fopen(path, "r");
    if (!script)
        die("cannot open the script", path);
    char line[4096];
    while (fgets(line, sizeof line, script))
        parse_line(line);
    fclose(script);
}

static struct file *find(const char *path) {
    if (path[0] != '/')
        return NULL;
    for (int i = 0; i < file_count; i++)
        if (strcmp(files[i].name, path + 1) == 0)
            return &files[i];
    return NULL;
}

/* The size that the lying seeks measure from, without taking a turn. */
static off_t current_size(const struct file *f) {
    switch (f->size_mode) {
    case SIZE_PLUS: return f->true_size + f->size_arg;
    case SIZE_MINUS: return f->true_size > f->size_arg ? f->true_size - f->size_arg : 0;
    case SIZE_ZERO: return 0;
    default: return f->true_size;
    }
}

/* The size this getattr reports. */
static off_t reported_size(struct file *f) {
    if (f->size_mode != SIZE_CHANGING)
        return current_size(f);
    off_t turn = (off_t)(f->getattr_calls++ % 3) - 1;
    off_t size = f->true_size + turn * 4096;
    return size > 0 ? size : 0;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    struct file *f = find(path);
    if (!f)
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = reported_size(f);
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_blksize = f->blksize;
    return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (int i = 0; i < file_count; i++)
        fill(buf, files[i].name, NULL, 0, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    struct file *f = find(path);
    if (!f)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = (unsigned)f->direct_io;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
    (void)fi;
    struct file *f = find(path);
    if (!f)
        return -ENOENT;
    long turn = f->read_calls++;
    if (f->error_at >= 0 && offset + (off_t)size > f->error_at)
        return -f->error_number;
    if (f->eof_at >= 0) {
        if (offset >= f->eof_at)
            return 0;
        if (offset + (off_t)size > f->eof_at)
            size = (size_t)(f->eof_at - offset);
    }
    if (f->short_reads > 0 && size > (size_t)f->short_reads)
        size = (size_t)f->short_reads;
    int fd = f->flip && turn % 2 ? f->alt : f->content;
    ssize_t got = pread(fd, buf, size, offset);
    return got < 0 ? -errno : (int)got;
}

static off_t true_seek(struct file *f, off_t offset, int whence) {
    off_t result = lseek(f->content, offset, whence);
    return result < 0 ? -errno : result;
}

/* Where the extent of seek=extents that holds offset ends. */
static off_t extent_end(const struct file *f, off_t offset) {
    off_t end = (offset / f->seek_arg + 1) * f->seek_arg;
    return end < current_size(f) ? end : current_size(f);
}

static off_t fs_lseek(const char *path, off_t offset, int whence, struct fuse_file_info *fi) {
    (void)fi;
    struct file *f = find(path);
    if (!f)
        return -ENOENT;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return -EINVAL; /* the kernel answers the others itself */
    int data = whence == SEEK_DATA;
    switch (f->seek_mode) {
    case SEEK_NONE: return -ENOSYS;
    case SEEK_ERRNO: return -f->seek_arg;
    case SEEK_DATA_PAST_END:
        if (data)
            return current_size(f) + f->seek_arg;
        return offset >= current_size(f) ? offset + 4096 : true_seek(f, offset, whence);
    case SEEK_DATA_BEHIND:
        return data && offset >= 4096 ? offset - 4096 : true_seek(f, offset, whence);
    case SEEK_HOLE_EQUAL: return data ? true_seek(f, offset, whence) : offset;
    case SEEK_HOLE_FIXED: return data ? true_seek(f, offset, whence) : f->seek_arg;
    case SEEK_HOLE_PAST_END:
        return data ? true_seek(f, offset, whence) : current_size(f) + f->seek_arg;
    case SEEK_EXTENTS:
        if (data || offset >= current_size(f))
            return true_seek(f, offset, whence);
        return extent_end(f, offset);
    default: return true_seek(f, offset, whence);
    }
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    /* Every stat reaches the script: "changing" sizes change for real. */
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
    .lseek = fs_lseek,
};

int main(int argc, char *argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: scriptfs SCRIPT MOUNTPOINT [fuse options]\n");
        return 2;
    }
    load_script(argv[1]);
    char *args[64];
    int count = 0;
    args[count++] = argv[0];
    args[count++] = "-s";
    for (int i = 2; i < argc && count < 63; i++)
        args[count++] = argv[i];
    args[count] = NULL;
    return fuse_main(count, args, &operations, NULL);
}
