/* What the execution steps of fs/exec.cc and fs/exec_commit.cc share. */
#pragma once

struct exec_request;

extern "C" {
/* Releases the credential guard that exec_run_request took. */
void exec_cred_guard_unlock(void);
/* Uncharges the argument pages from the caller's old address space. */
void exec_uncharge_arg_pages(exec_request *req);
}
