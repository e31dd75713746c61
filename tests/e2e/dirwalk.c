/* e2e_dirwalk: lists a directory the ways programs resume a listing, for the end-to-end tests.
 *   e2e_dirwalk getdents DIR BUFSIZE   getdents64 calls with a BUFSIZE-byte buffer
 *   e2e_dirwalk seekdir DIR STEP       readdir with telldir every STEP entries: reads ahead, goes
 *                                      back with seekdir and reads on from there; at the end goes
 *                                      back to every saved position (last first) once more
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

static int by_getdents(const char *dir, long size)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	char *buf = malloc((size_t)size);
	if (fd < 0 || !buf) {
		perror(dir);
		return 1;
	}
	for (;;) {
		long n = syscall(SYS_getdents64, fd, buf, (size_t)size);
		if (n < 0) {
			perror("getdents64");
			return 1;
		}
		if (n == 0)
			break;
		for (long at = 0; at < n;) {
			struct ent64 *d = (struct ent64 *)(buf + at);
			if (!dots(d->name))
				printf("%s\n", d->name);
			at += d->reclen;
		}
	}
	close(fd);
	free(buf);
	return 0;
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
		fprintf(stderr, "usage: e2e_dirwalk getdents|seekdir DIR N\n");
		return 2;
	}
	long n = atol(argv[3]);
	if (n < 1)
		return 2;
	if (!strcmp(argv[1], "getdents"))
		return by_getdents(argv[2], n);
	if (!strcmp(argv[1], "seekdir"))
		return by_seekdir(argv[2], n);
	return 2;
}
