// The machine-level fiber switch for x86-64 System V: saves and loads the callee-saved
// registers, the stack pointer and the resume address. No system call, no signal mask, no
// floating-point state. Register block layout (8 bytes each): rbx, rbp, r12, r13, r14, r15,
// rdi, rsi, rsp, rip; it must match marl_fiber_regs in native_fiber.h.

#define REG_RBX 0
#define REG_RBP 8
#define REG_R12 16
#define REG_R13 24
#define REG_R14 32
#define REG_R15 40
#define REG_RDI 48
#define REG_RSI 56
#define REG_RSP 64
#define REG_RIP 72

    .text

// void marl_fiber_swap(marl_fiber_regs* from, const marl_fiber_regs* to)
// Returns into the caller only when a later swap loads `from`.
    .globl marl_fiber_swap
    .type marl_fiber_swap, @function
    .p2align 4
marl_fiber_swap:
    .cfi_startproc
    movq %rbx, REG_RBX(%rdi)
    movq %rbp, REG_RBP(%rdi)
    movq %r12, REG_R12(%rdi)
    movq %r13, REG_R13(%rdi)
    movq %r14, REG_R14(%rdi)
    movq %r15, REG_R15(%rdi)
    // Resume as if this call had returned: at the return address, with its slot popped.
    movq (%rsp), %rcx
    movq %rcx, REG_RIP(%rdi)
    leaq 8(%rsp), %rcx
    movq %rcx, REG_RSP(%rdi)

    movq %rsi, %r8
    movq REG_RBX(%r8), %rbx
    movq REG_RBP(%r8), %rbp
    movq REG_R12(%r8), %r12
    movq REG_R13(%r8), %r13
    movq REG_R14(%r8), %r14
    movq REG_R15(%r8), %r15
    // rdi and rsi carry the entry target and argument on a fiber's first entry.
    movq REG_RDI(%r8), %rdi
    movq REG_RSI(%r8), %rsi
    movq REG_RSP(%r8), %rsp
    jmpq *REG_RIP(%r8)
    .cfi_endproc
    .size marl_fiber_swap, .-marl_fiber_swap

// void marl_fiber_set_target(marl_fiber_regs* regs, void* stack, uint32_t stack_size,
//                            void (*target)(void*), void* argument)
// Prepares `regs` so that the first swap to it calls target(argument) on the stack. The
// stack top must be 16-byte aligned; the target sees the stack alignment of a call.
    .globl marl_fiber_set_target
    .type marl_fiber_set_target, @function
    .p2align 4
marl_fiber_set_target:
    .cfi_startproc
    movl %edx, %edx                 // the size is 32-bit: clear the upper half
    leaq (%rsi,%rdx), %rax          // stack top
    // A zero return address and a zero word above it end every back trace here.
    movq $0, -16(%rax)
    movq $0, -24(%rax)
    leaq -24(%rax), %rax
    movq %rax, REG_RSP(%rdi)
    leaq marl_fiber_trampoline(%rip), %rax
    movq %rax, REG_RIP(%rdi)
    movq %rcx, REG_RDI(%rdi)
    movq %r8, REG_RSI(%rdi)
    ret
    .cfi_endproc
    .size marl_fiber_set_target, .-marl_fiber_set_target

// First code of a fiber: target (in rdi) is called with the argument (in rsi). The target
// never returns.
    .globl marl_fiber_trampoline
    // Referenced PC-relative above: hidden, so a shared object that links the fibers (the
    // Python module, through the simulations) needs no interposable reference.
    .hidden marl_fiber_trampoline
    .type marl_fiber_trampoline, @function
    .p2align 4
marl_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %rdi, %rax
    movq %rsi, %rdi
    jmpq *%rax
    .cfi_endproc
    .size marl_fiber_trampoline, .-marl_fiber_trampoline

    .section .note.GNU-stack,"",@progbits
