/* A library preloaded into Tarvoset (LD_PRELOAD) by bench/journey.sh: it stands in
 * front of SDL_GL_SwapWindow, calls the real one, and writes the monotonic time at
 * which each buffer swap returned, in seconds, one a line, into the file named by
 * QRX_SWAP_TIMES. The intervals between the lines are the frame times as the screen
 * gets them; the program carries no measuring code of its own.
 *
 * Only the process named Tarvoset writes: the library takes itself and the variable
 * out of the environment at start, so the run engine and the GPU tests that the
 * program starts measure nothing. Lines are flushed at least four times a second, and
 * at exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct SDL_Window SDL_Window;
typedef void (*SwapFunction)(SDL_Window*);

static FILE* Out;
static SwapFunction RealSwap;
static double LastFlush;

static double MonotonicSeconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

__attribute__((constructor)) static void OpenSwapTimes(void)
{
    const char* path = getenv("QRX_SWAP_TIMES");
    if (path != NULL && strcmp(program_invocation_short_name, "Tarvoset") == 0) Out = fopen(path, "w");
    unsetenv("LD_PRELOAD");
    unsetenv("QRX_SWAP_TIMES");
}

__attribute__((destructor)) static void CloseSwapTimes(void)
{
    if (Out != NULL) fclose(Out);
    Out = NULL;
}

void SDL_GL_SwapWindow(SDL_Window* window)
{
    if (RealSwap == NULL) RealSwap = (SwapFunction)dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
    if (RealSwap != NULL) RealSwap(window);
    if (Out == NULL) return;
    const double now = MonotonicSeconds();
    fprintf(Out, "%.6f\n", now);
    if (now - LastFlush > 0.25)
    {
        fflush(Out);
        LastFlush = now;
    }
}
