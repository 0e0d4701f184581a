// Two tools with the first one's output relayed into the second one's
// input through the daemon: a copy streamed from the primary's files into
// the standby's directory, counted as it passes.
#include "plugins/mariadb/mariadb_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

long now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void close_fd(int& fd)
{
  if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
}

// One child of the relay: its pid, its error output and how it ended.
struct Child {
  pid_t pid = -1;
  int err = -1;
  bool exited = false;
  int wstatus = 0;
  Standby_Tool::Tail tail;
};

void kill_group(Child& c)
{
  if (c.pid > 0 && !c.exited)
    {
      kill(-c.pid, SIGKILL);
      kill(c.pid, SIGKILL);
      while (waitpid(c.pid, &c.wstatus, 0) < 0 && errno == EINTR)
        ;
      c.exited = true;
    }
}

void drain(int& fd, Standby_Tool::Tail& tail, const Mariadb_Tool::Error_Sink& sink)
{
  char buf[4096];
  while (fd >= 0)
    {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0)
        {
          tail.add(buf, n);
          if (sink)
            sink(std::string(buf, n));
          continue;
        }
      if (n == 0 || (errno != EAGAIN && errno != EINTR))
        close_fd(fd);
      break;
    }
}

void finish(Child& c, Mariadb_Tool_Result& r)
{
  if (c.exited && !r.timed_out && !r.stopped)
    {
      if (WIFEXITED(c.wstatus))
        r.exit_status = WEXITSTATUS(c.wstatus);
      else if (WIFSIGNALED(c.wstatus))
        r.signal = WTERMSIG(c.wstatus);
    }
  r.error_tail = c.tail.lines();
  close_fd(c.err);
}

}  // namespace

void Mariadb_Tool::relay(Mariadb_Tool& producer, Mariadb_Tool& consumer, const Byte_Count& bytes,
                         Mariadb_Tool_Result& produced, Mariadb_Tool_Result& consumed)
{
  produced = Mariadb_Tool_Result();
  consumed = Mariadb_Tool_Result();
  int p_out[2] = {-1, -1}, p_err[2] = {-1, -1}, c_in[2] = {-1, -1}, c_err[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  bool piped = null_fd >= 0;
  for (int* p : {p_out, p_err, c_in, c_err})
    piped = piped && pipe2(p, O_CLOEXEC) == 0;
  Child p, c;
  auto close_all = [&] {
    close_fd(null_fd);
    for (int* q : {p_out, p_err, c_in, c_err})
      {
        close_fd(q[0]);
        close_fd(q[1]);
      }
  };
  if (!piped)
    {
      produced.error_tail.push_back(std::string("pipe: ") + std::strerror(errno));
      close_all();
      return;
    }
  int e = 0;
  p.pid = producer.spawn(null_fd, p_out[1], p_err[1], false, e);
  produced.started = p.pid > 0 && e == 0;
  if (!produced.started)
    {
      produced.error_tail.push_back(std::string("cannot start: ") + std::strerror(e));
      if (p.pid > 0)
        kill_group(p);
      close_all();
      return;
    }
  c.pid = consumer.spawn(c_in[0], null_fd, c_err[1], false, e);
  consumed.started = c.pid > 0 && e == 0;
  if (!consumed.started)
    {
      consumed.error_tail.push_back(std::string("cannot start: ") + std::strerror(e));
      kill_group(p);
      if (c.pid > 0)
        kill_group(c);
      close_all();
      return;
    }
  // Not yet waited for, each leader (a zombie at worst) keeps its group's id.
  const Group p_group = record_group(producer.registry_dir(), p.pid);
  const Group c_group = record_group(producer.registry_dir(), c.pid);
  // Only this process keeps the ends it reads and writes.
  close_fd(null_fd);
  close_fd(p_out[1]);
  close_fd(p_err[1]);
  close_fd(c_in[0]);
  close_fd(c_err[1]);
  int in = p_out[0], out = c_in[1];
  p.err = p_err[0];
  c.err = c_err[0];
  p_out[0] = p_err[0] = c_in[1] = c_err[0] = -1;
  for (int fd : {in, out, p.err, c.err})
    fcntl(fd, F_SETFL, O_NONBLOCK);
  // A consumer that went away must not end the daemon with SIGPIPE: the
  // signal is blocked on this thread (a pipe's SIGPIPE goes to the writing
  // thread), the write fails with EPIPE, and a pending one is taken below.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  const long deadline = now_ms() + static_cast<long>(producer.timeout_seconds()) * 1000L;
  long next_check = 0;
  long long total = 0;
  std::string buffer;
  size_t sent = 0;
  bool failed = false;
  char buf[65536];
  while (!(p.exited && c.exited))
    {
      struct pollfd fds[4];
      nfds_t n = 0;
      if (in >= 0 && buffer.size() - sent == 0)
        fds[n++] = {in, POLLIN, 0};
      if (out >= 0 && buffer.size() - sent > 0)
        fds[n++] = {out, POLLOUT, 0};
      if (p.err >= 0)
        fds[n++] = {p.err, POLLIN, 0};
      if (c.err >= 0)
        fds[n++] = {c.err, POLLIN, 0};
      if (n > 0)
        poll(fds, n, 100);
      else
        {
          struct timespec ts = {0, 20 * 1000000L};
          nanosleep(&ts, nullptr);
        }
      if (in >= 0 && buffer.size() == sent)
        {
          buffer.clear();
          sent = 0;
          ssize_t r = read(in, buf, sizeof buf);
          if (r > 0)
            {
              buffer.assign(buf, r);
              total += r;
              if (bytes)
                bytes(total);
            }
          else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            close_fd(in);
        }
      while (out >= 0 && sent < buffer.size())
        {
          ssize_t w = write(out, buffer.data() + sent, buffer.size() - sent);
          if (w > 0)
            {
              sent += w;
              continue;
            }
          if (w < 0 && errno != EAGAIN && errno != EINTR)
            {
              close_fd(out);
              failed = true;   // the consumer stopped reading
            }
          break;
        }
      // The producer's end of output ends the consumer's input.
      if (in < 0 && sent == buffer.size())
        close_fd(out);
      drain(p.err, p.tail, producer.sink());
      drain(c.err, c.tail, consumer.sink());
      for (Child* ch : {&p, &c})
        if (!ch->exited && waitpid(ch->pid, &ch->wstatus, WNOHANG) == ch->pid)
          ch->exited = true;
      // One that failed leaves the other no use.
      const bool one_failed =
        (p.exited && !(WIFEXITED(p.wstatus) && WEXITSTATUS(p.wstatus) == 0)) ||
        (c.exited && !(WIFEXITED(c.wstatus) && WEXITSTATUS(c.wstatus) == 0)) || failed;
      std::string why;
      if (producer.stop() && now_ms() >= next_check && (next_check = now_ms() + 100, producer.stop()(why)))
        {
          produced.stopped = consumed.stopped = true;
          produced.stop_reason = consumed.stop_reason = why;
          kill_group(p);
          kill_group(c);
        }
      else if (now_ms() > deadline)
        {
          produced.timed_out = consumed.timed_out = true;
          kill_group(p);
          kill_group(c);
        }
      else if (one_failed)
        {
          kill_group(p);
          kill_group(c);
        }
    }
  close_fd(in);
  close_fd(out);
  const struct timespec no_wait = {0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0)
    ;
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  drain(p.err, p.tail, producer.sink());
  drain(c.err, c.tail, consumer.sink());
  // What either left in its group ends with it; a group that would not
  // end keeps its record for the next start to reap.
  end_group(p_group);
  end_group(c_group);
  finish(p, produced);
  finish(c, consumed);
}
