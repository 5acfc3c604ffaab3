# Console application, standard output stream, child processes with pipes.
