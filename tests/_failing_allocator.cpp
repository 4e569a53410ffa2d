// Allocation failure for the calling thread only.
//
// The runtime's own test hooks (_testcapi.set_nomemory) fail the allocations
// of every thread.  Under pytest-xdist a worker process has a second thread
// that reads the controller's messages from a pipe: when it gets the GIL
// while a sweep point is armed (at a check point of a bulk call, which lets
// other threads run, or at a switch of the interpreter), its read fails
// after the bytes have left the pipe, and the message is lost.  The worker
// then waits for a test that never comes, or ends its session in the middle
// of one.  These hooks count and fail only the allocations of the thread
// that armed them; every other thread allocates as usual, which also makes
// "allocation i" the same point on every run.
//
// The hooks stay in place once installed: the runtime reads the allocator
// without a lock, so swapping it at every point while other threads
// allocate would race.  Disarmed, they only forward.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>

namespace {

struct Originals {
    PyMemAllocatorEx raw;
    PyMemAllocatorEx mem;
    PyMemAllocatorEx obj;
};

Originals originals;
bool installed_once = false;

// The armed thread's identifier, 0 when disarmed.  Written by the arming
// thread with the GIL held, read by every allocating thread.
std::atomic<unsigned long> armed_thread{0};

// Touched only by the armed thread.
long long start_at = 0;
long long stop_at = 0;
long long count = 0;

bool fails()
{
    unsigned long armed = armed_thread.load(std::memory_order_relaxed);
    if (armed == 0 || armed != PyThread_get_thread_ident()) {
        return false;
    }
    ++count;
    return count > start_at && (stop_at <= 0 || count <= stop_at);
}

void* hook_malloc(void* ctx, size_t size)
{
    auto* alloc = static_cast<PyMemAllocatorEx*>(ctx);
    return fails() ? nullptr : alloc->malloc(alloc->ctx, size);
}

void* hook_calloc(void* ctx, size_t nelem, size_t elsize)
{
    auto* alloc = static_cast<PyMemAllocatorEx*>(ctx);
    return fails() ? nullptr : alloc->calloc(alloc->ctx, nelem, elsize);
}

void* hook_realloc(void* ctx, void* ptr, size_t new_size)
{
    auto* alloc = static_cast<PyMemAllocatorEx*>(ctx);
    return fails() ? nullptr : alloc->realloc(alloc->ctx, ptr, new_size);
}

void hook_free(void* ctx, void* ptr)
{
    auto* alloc = static_cast<PyMemAllocatorEx*>(ctx);
    alloc->free(alloc->ctx, ptr);
}

// Installs the hooks at the first call.  At a later one, says whether they
// are still in front: something that set an allocator of its own since
// (tracemalloc, when it stops, puts back the one it found) would leave
// every point armed to no effect, and a sweep would pass without one
// failure.  Putting them in front again could make a ring of allocators.
bool installed()
{
    if (!installed_once) {
        installed_once = true;
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &originals.raw);
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &originals.mem);
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &originals.obj);
        PyMemAllocatorEx hook{nullptr, hook_malloc, hook_calloc, hook_realloc,
                              hook_free};
        hook.ctx = &originals.raw;
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &hook);
        hook.ctx = &originals.mem;
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &hook);
        hook.ctx = &originals.obj;
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &hook);
    }
    for (auto domain :
         {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ}) {
        PyMemAllocatorEx current;
        PyMem_GetAllocator(domain, &current);
        if (current.malloc != hook_malloc) {
            return false;
        }
    }
    return true;
}

// set_nomemory(start, stop=0): the calling thread's allocations after the
// first `start` fail, up to allocation `stop` if it is positive, else all
// of them, until remove_mem_hooks().  The numbering is the runtime's own
// hooks': set_nomemory(i, i + 1) fails allocation i (from 0) alone.
PyObject* set_nomemory(PyObject*, PyObject* args)
{
    int start = 0;
    int stop = 0;
    if (!PyArg_ParseTuple(args, "i|i:set_nomemory", &start, &stop)) {
        return nullptr;
    }
    if (!installed()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "another allocator replaced the failing one");
        return nullptr;
    }
    start_at = start;
    stop_at = stop;
    count = 0;
    armed_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject* remove_mem_hooks(PyObject*, PyObject*)
{
    armed_thread.store(0, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"set_nomemory", set_nomemory, METH_VARARGS, nullptr},
    {"remove_mem_hooks", remove_mem_hooks, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_failing_allocator",
    nullptr,
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__failing_allocator()
{
    return PyModule_Create(&module);
}
