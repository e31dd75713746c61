/* e2e_dirwalk: lists a directory the ways programs resume a listing, for the end-to-end tests.
 *   e2e_dirwalk getdents DIR BUFSIZE   getdents64 calls with a BUFSIZE-byte buffer
 *   e2e_dirwalk seekdir DIR STEP       readdir with telldir every STEP entries: reads ahead, goes
 *                                      back with seekdir and reads on from there; at the end goes
 *                                      back to every saved position (last first) once more
 *   e2e_dirwalk churn DIR BUFSIZE      a name made, one getdents64 call, then a third of the
 *                                      names (read or not) removed and 200 new ones made that
 *                                      sort first, then on to the end: every name that stayed
 *                                      is read exactly once, none twice
 *   e2e_dirwalk interleave DIR BUFSIZE two descriptors read in turns: each reads every name once
 * Prints the names read (without "." and ".."), one a line, each once in the order of the
 * listing; exit 1 (with the reason on stderr) when a resumed listing disagrees with the first
 * reading of the same positions. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct ent64 {
	unsigned long long ino;
	long long off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

static int dots(const char *n) { return !strcmp(n, ".") || !strcmp(n, ".."); }

/* Every name in dir (without "." and ".."), in the order of the listing, read to the end with
 * getdents64 calls of a size-byte buffer. */
static int list_all(const char *dir, long size, char ***names, long *count)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	char *buf = malloc((size_t)size);
	long n, cap = 0;
	*names = NULL;
	*count = 0;
	if (fd < 0 || !buf) {
		perror(dir);
		if (fd >= 0)
			close(fd);
		free(buf);
		return 1;
	}
	while ((n = syscall(SYS_getdents64, fd, buf, (size_t)size)) > 0) {
		for (long at = 0; at < n;) {
			struct ent64 *d = (struct ent64 *)(buf + at);
			if (!dots(d->name)) {
				if (*count == cap) {
					cap = cap ? 2 * cap : 256;
					*names = realloc(*names, (size_t)cap * sizeof(char *));
				}
				(*names)[(*count)++] = strdup(d->name);
			}
			at += d->reclen;
		}
	}
	close(fd);
	free(buf);
	if (n < 0)
		perror("getdents64");
	return n < 0;
}

static void free_names(char **names, long count)
{
	for (long i = 0; i < count; i++)
		free(names[i]);
	free(names);
}

static int by_getdents(const char *dir, long size)
{
	char **names;
	long count;
	int bad = list_all(dir, size, &names, &count);
	for (long i = 0; i < count; i++)
		printf("%s\n", names[i]);
	free_names(names, count);
	return bad;
}

static long find_name(char **names, long count, const char *name)
{
	for (long i = 0; i < count; i++)
		if (!strcmp(names[i], name))
			return i;
	return -1;
}

/* Reads one getdents64 call's worth from fd into the counts of names (others into *other).
 * Returns the bytes read, or -1. */
static long read_some(int fd, char *buf, long size, char **names, long count, int *seen,
		      long *other)
{
	long n = syscall(SYS_getdents64, fd, buf, (size_t)size);
	for (long at = 0; at < n;) {
		struct ent64 *d = (struct ent64 *)(buf + at);
		if (!dots(d->name)) {
			long i = find_name(names, count, d->name);
			if (i >= 0)
				seen[i]++;
			else
				(*other)++;
		}
		at += d->reclen;
	}
	if (n < 0)
		perror("getdents64");
	return n;
}

static int by_churn(const char *dir, long size)
{
	char **names;
	long count, other = 0;
	if (list_all(dir, 65536, &names, &count))
		return 1;
	int *seen = calloc((size_t)count + 1, sizeof(int));
	int *gone = calloc((size_t)count + 1, sizeof(int));
	char *buf = malloc((size_t)size);
	int dfd = open(dir, O_RDONLY | O_DIRECTORY);
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0 || dfd < 0 || !buf) {
		perror(dir);
		return 1;
	}
	/* A change before the first read: Linux's copy of the listing above is not used again. */
	int f0 = openat(dfd, "new-first", O_CREAT | O_EXCL | O_WRONLY, 0644);
	if (f0 < 0) {
		perror("new-first");
		return 1;
	}
	close(f0);
	long n = read_some(fd, buf, size, names, count, seen, &other);
	long removed = 0;
	for (long i = 0; n > 0 && i < count; i += 3) {
		if (unlinkat(dfd, names[i], 0)) {
			perror(names[i]);
			return 1;
		}
		gone[i] = 1;
		removed++;
	}
	for (int i = 0; n > 0 && i < 200; i++) {
		char name[64];
		snprintf(name, sizeof(name), "0-new-%04d", i);
		int f = openat(dfd, name, O_CREAT | O_EXCL | O_WRONLY, 0644);
		if (f < 0) {
			perror(name);
			return 1;
		}
		close(f);
	}
	while (n > 0)
		n = read_some(fd, buf, size, names, count, seen, &other);
	int bad = n < 0;
	long kept = 0;
	for (long i = 0; i < count; i++) {
		if (seen[i] > 1 || (!gone[i] && seen[i] != 1)) {
			fprintf(stderr, "'%s'%s read %d times\n", names[i], gone[i] ? " (removed)" : "",
				seen[i]);
			bad = 1;
		}
		kept += !gone[i];
	}
	if (other > 201) {
		fprintf(stderr, "%ld new names read, 201 made\n", other);
		bad = 1;
	}
	printf("%ld kept, %ld removed\n", kept, removed);
	close(fd);
	close(dfd);
	free(buf);
	free(seen);
	free(gone);
	free_names(names, count);
	return bad;
}

static int by_interleave(const char *dir, long size)
{
	char **names;
	long count, other = 0;
	if (list_all(dir, 65536, &names, &count))
		return 1;
	int *seen[2] = {calloc((size_t)count + 1, sizeof(int)), calloc((size_t)count + 1, sizeof(int))};
	char *buf = malloc((size_t)size);
	int fd[2] = {open(dir, O_RDONLY | O_DIRECTORY), open(dir, O_RDONLY | O_DIRECTORY)};
	if (fd[0] < 0 || fd[1] < 0 || !buf) {
		perror(dir);
		return 1;
	}
	long n[2] = {1, 1};
	while (n[0] > 0 || n[1] > 0)
		for (int k = 0; k < 2; k++)
			if (n[k] > 0)
				n[k] = read_some(fd[k], buf, size, names, count, seen[k], &other);
	int bad = n[0] < 0 || n[1] < 0 || other != 0;
	for (int k = 0; k < 2; k++)
		for (long i = 0; i < count; i++)
			if (seen[k][i] != 1) {
				fprintf(stderr, "descriptor %d read '%s' %d times\n", k, names[i],
					seen[k][i]);
				bad = 1;
			}
	printf("%ld names\n", count);
	close(fd[0]);
	close(fd[1]);
	free(buf);
	free(seen[0]);
	free(seen[1]);
	free_names(names, count);
	return bad;
}

#define MAXSAVED 4096

static int by_seekdir(const char *dir, long step)
{
	DIR *d = opendir(dir);
	if (!d) {
		perror(dir);
		return 1;
	}
	static long pos[MAXSAVED];
	static char *next[MAXSAVED]; /* the name that followed each saved position */
	int saved = 0, bad = 0;
	long count = 0;
	char **ahead = calloc((size_t)step, sizeof(char *));
	for (;;) {
		if (count % step == 0 && saved < MAXSAVED) {
			long p = telldir(d);
			/* Read ahead, go back, and the same names must come again. */
			long got = 0;
			struct dirent *e;
			while (got < step / 2 + 1 && (e = readdir(d)))
				ahead[got++] = strdup(e->d_name);
			seekdir(d, p);
			for (long i = 0; i < got; i++) {
				e = readdir(d);
				if (!e || strcmp(e->d_name, ahead[i])) {
					fprintf(stderr, "after seekdir to entry %ld: '%s' where '%s' came first\n",
						count + i, e ? e->d_name : "(end)", ahead[i]);
					bad = 1;
				}
				if (i == 0) {
					pos[saved] = p;
					next[saved++] = strdup(ahead[0]);
				}
				free(ahead[i]);
			}
			seekdir(d, p);
		}
		struct dirent *e = readdir(d);
		if (!e)
			break;
		count++;
		if (!dots(e->d_name))
			printf("%s\n", e->d_name);
	}
	for (int i = saved - 1; i >= 0; i--) {
		seekdir(d, pos[i]);
		struct dirent *e = readdir(d);
		if (!e || strcmp(e->d_name, next[i])) {
			fprintf(stderr, "back at saved position %d: '%s' where '%s' came first\n", i,
				e ? e->d_name : "(end)", next[i]);
			bad = 1;
		}
	}
	closedir(d);
	return bad;
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: e2e_dirwalk getdents|seekdir|churn|interleave DIR N\n");
		return 2;
	}
	long n = atol(argv[3]);
	if (n < 1)
		return 2;
	if (!strcmp(argv[1], "getdents"))
		return by_getdents(argv[2], n);
	if (!strcmp(argv[1], "seekdir"))
		return by_seekdir(argv[2], n);
	if (!strcmp(argv[1], "churn"))
		return by_churn(argv[2], n);
	if (!strcmp(argv[1], "interleave"))
		return by_interleave(argv[2], n);
	return 2;
}
