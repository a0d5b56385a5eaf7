/* int32_t stack_probe_call(const void *function, const uint32_t *args,
 *                          int32_t count, int32_t *esp_change);
 *
 * Calls function with count 32-bit arguments pushed right to left, as
 * both stdcall and cdecl callers do, and stores in *esp_change how far ESP
 * moved across the call: 0 when the callee removed its arguments (stdcall),
 * -4 * count when it left them to the caller (cdecl).  ESP is restored
 * either way, so a wrong convention is measured instead of crashing.
 * Returns what the function returned in EAX. */
        .text
        .globl  _stack_probe_call
        .def    _stack_probe_call; .scl 2; .type 32; .endef
_stack_probe_call:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    12(%ebp), %edx          /* args */
        movl    16(%ebp), %ecx          /* count */
        movl    %esp, %esi              /* ESP before the arguments */
1:      testl   %ecx, %ecx
        jz      2f
        decl    %ecx
        pushl   (%edx,%ecx,4)
        jmp     1b
2:      call    *8(%ebp)
        movl    %esp, %ecx
        subl    %esi, %ecx              /* ESP after minus ESP before */
        movl    %esi, %esp
        movl    20(%ebp), %edx
        movl    %ecx, (%edx)
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
