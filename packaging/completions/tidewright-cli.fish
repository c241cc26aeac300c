# fish completion for tidewright-cli
set -l commands devices send receive info help
complete -c tidewright-cli -f
complete -c tidewright-cli -n "not __fish_seen_subcommand_from $commands" -a devices -d 'List the devices found on the network'
complete -c tidewright-cli -n "not __fish_seen_subcommand_from $commands" -a send -d 'Send files, folders or a text to devices'
complete -c tidewright-cli -n "not __fish_seen_subcommand_from $commands" -a receive -d 'Receive into the save folder until interrupted'
complete -c tidewright-cli -n "not __fish_seen_subcommand_from $commands" -a info -d "This device's name, port, addresses and key"
complete -c tidewright-cli -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage'
complete -c tidewright-cli -s h -l help -d 'Show the usage or the details of a command'

complete -c tidewright-cli -n '__fish_seen_subcommand_from devices' -l wait -x -d 'Seconds to look for devices'

complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -l to -x -d 'Device name or HOST[:PORT] (more than once for several)'
complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -l wait -x -d 'Seconds to look for the device'
complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -l text -x -a '-' -d 'Send a text (- reads standard input)'
complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -l pin -x -d 'The PIN a LocalSend receiver asks for'
complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -l unencrypted -d 'Send to a LocalSend device whose encryption is off'
complete -c tidewright-cli -n '__fish_seen_subcommand_from send' -F

complete -c tidewright-cli -n '__fish_seen_subcommand_from receive' -l mode -x -a ask -d 'Ask about every sender that is not trusted'
complete -c tidewright-cli -n '__fish_seen_subcommand_from receive' -l mode -x -a known -d 'Accept trusted senders only'
